// The libpq layer: parameters and values round-trip, the use guard, the
// cancel from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "db/pg_conn.h"
#include "db_env.h"

namespace limpera::dbtest {
namespace {

using db::pg::Params;
using db::pg::TimePoint;

// All accepted texts but two name the same instant as base, and those two add only a fraction. The
// offset has to be subtracted to reach UTC: 18:04:56+05:30 less five and a half hours is 12:34:56,
// 09:34:56-03 plus three hours is the same, and the ten-second offset takes 12:35:06 back to it.
TEST(ParseTimestampTZ, IsoForms) {
  using namespace std::chrono;
  // Built by calendar arithmetic from midnight UTC, so the expected value depends neither on the
  // parser under test nor on the machine's time zone.
  auto base = sys_days(year{2024} / 5 / 1) + hours(12) + minutes(34) + seconds(56);
  struct Case {
    const char* text;
    system_clock::time_point want;
  } cases[] = {
      {"2024-05-01 12:34:56+00", base},
      {"2024-05-01 12:34:56.5+00", base + milliseconds(500)},
      {"2024-05-01 12:34:56.123456+00", base + microseconds(123456)},
      {"2024-05-01 09:34:56-03", base},
      {"2024-05-01 18:04:56+05:30", base},
      {"2024-05-01 12:35:06+00:00:10", base},
  };
  for (const auto& c : cases) {
    auto v = db::pg::ParseTimestampTZ(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  // A reading must be complete and finite: a missing time or offset, month 13, a dot with no
  // digits after it, text left over after the offset and a day-first layout all fail. "infinity"
  // is a valid PostgreSQL timestamp but has no time point to map to.
  for (const char* bad : {"", "infinity", "2024-05-01", "2024-13-01 00:00:00+00", "2024-05-01 12:34:56", "01.05.2024 12:34:56 UTC",
                          "2024-05-01 12:34:56.+00", "2024-05-01 12:34:56+00x"}) {
    EXPECT_FALSE(db::pg::ParseTimestampTZ(bad)) << bad;
  }
}

// Gives these tests a suite of their own on top of DbSuite. Each test takes its own Conn from
// Open(), while the parser test above needs no server and stays outside the fixture.
class PgLayer : public DbSuite {};

TEST_F(PgLayer, ParametersRoundTrip) {
  auto c = Open();
  // Holds what has a meaning inside PostgreSQL's text form of an array (double quotes, comma,
  // braces, backslash, the word NULL), plus a single quote and multi-byte letters, so a missed
  // escape changes the value or breaks the statement.
  const std::string tricky = "it's \"quoted\", {braced} \\ NULL ção <b>x</b>";
  // Casting $5 to text shows the array as the server understood it. For $6 only the length is
  // checked here; its elements are read one by one in the next query.
  auto r = c.Exec("SELECT $1::text, $2::int4, $3::int8, $4::float8, $5::int4[]::text, $6::text[], array_length($6::text[], 1)",
                  Params(tricky, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int64_t>::max(), 0.1 + 0.2,
                         std::vector<std::int32_t>{1, -2, 3}, std::vector<std::string>{tricky, "NULL", "", "a,b"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Value<std::string>(0, 0).value(), tricky);
  EXPECT_EQ(r->Value<std::int32_t>(0, 1).value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r->Value<std::int64_t>(0, 2).value(), std::numeric_limits<std::int64_t>::max());
  // Compared exactly on purpose: 0.1 + 0.2 is 0.30000000000000004, which a conversion with fewer
  // than 17 significant digits would turn into 0.3.
  EXPECT_EQ(r->Value<double>(0, 3).value(), 0.1 + 0.2) << "a double comes back bit for bit";
  EXPECT_EQ(r->Value<std::string>(0, 4).value(), "{1,-2,3}");
  EXPECT_EQ(r->Value<std::int32_t>(0, 6).value(), 4);

  // Ordering by the ordinality makes row i the element i of the vector; without it SQL promises no
  // row order. An "a,b" split at its comma would show up as a fifth row.
  auto elems = c.Exec("SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS u(x, o) ORDER BY o",
                      Params(std::vector<std::string>{tricky, "NULL", "", "a,b"}));
  ASSERT_TRUE(elems) << elems.error().message;
  ASSERT_EQ(elems->Rows(), 4);
  EXPECT_EQ(elems->Value<std::string>(0, 0).value(), tricky);
  // Get is used here because it can tell the two apart: a real SQL NULL would come back as an
  // empty optional, not as this text.
  EXPECT_EQ(elems->Get<std::string>(1, 0).value(), std::optional<std::string>("NULL")) << "the word NULL stays text";
  EXPECT_EQ(elems->Value<std::string>(2, 0).value(), "");
  EXPECT_EQ(elems->Value<std::string>(3, 0).value(), "a,b");
}

TEST_F(PgLayer, NullableColumnsAndTypedReads) {
  auto c = Open();
  auto r = c.Exec(
      "SELECT NULL::text, NULL::int8, NULL::bool, NULL::timestamptz, 12.345::numeric, true, "
      "'2024-05-01 12:34:56.25+02'::timestamptz, 'NaN'::float8, 2147483648::int8");
  ASSERT_TRUE(r) << r.error().message;
  // Get has two layers: the outer result says whether the cell could be read, the inner optional
  // whether it was NULL. A NULL is therefore a successful read with nothing in it, while Value
  // below treats the same cell as a failure.
  EXPECT_EQ(r->Get<std::string>(0, 0).value(), std::nullopt);
  EXPECT_EQ(r->Get<std::int64_t>(0, 1).value(), std::nullopt);
  EXPECT_EQ(r->Get<bool>(0, 2).value(), std::nullopt);
  EXPECT_EQ(r->Get<TimePoint>(0, 3).value(), std::nullopt);
  EXPECT_FALSE(r->Value<std::string>(0, 0)) << "NULL where a value is required is an error";
  EXPECT_DOUBLE_EQ(r->Value<double>(0, 4).value(), 12.345);
  EXPECT_TRUE(r->Value<bool>(0, 5).value());
  using namespace std::chrono;
  // 12:34:56.25 at offset +02 is 10:34:56.25 in UTC, so both the offset and the quarter second
  // must survive.
  EXPECT_EQ(r->Value<TimePoint>(0, 6).value(), sys_days(year{2024} / 5 / 1) + hours(10) + minutes(34) + seconds(56) + milliseconds(250));
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(r->Value<double>(0, 7).value()));
  // 2147483648 is one more than the largest 32-bit value; the read has to fail instead of wrapping
  // round to a negative number.
  EXPECT_FALSE(r->Value<std::int32_t>(0, 8)) << "out of 32-bit range";
  EXPECT_FALSE(r->Value<std::int64_t>(0, 4)) << "12.345 is no integer";
  // A cell outside the result is an error even for Get, so an absent column is not mistaken for a
  // NULL one. The result has nine columns and one row.
  EXPECT_FALSE(r->Get<std::string>(0, 99)) << "no such column";
  EXPECT_FALSE(r->Get<std::string>(5, 0)) << "no such row";
}

// A whole row read at once: the first column that is missing, NULL where a
// value is required, or unreadable decides the error; nothing crashes.
TEST_F(PgLayer, RowReadsColumnsInOrderAndReportsTheFirstBadOne) {
  auto c = Open();
  // Messages count rows and columns from one, though the calls count from zero: a NULL at index 1
  // of row 0 is "column 2 of row 1". In the case with a NULL first and a bad integer second, the
  // NULL is reported because it comes first. The trailing space in '42 ' shows that a number must
  // fill the whole text.
  struct Case {
    const char* sql;
    const char* wantError;  // empty: the row reads
  } cases[] = {
      {"SELECT 'a', 42::int8, 1.5", ""},
      {"SELECT 'a', 'forty-two', 1.5", "unreadable integer value \"forty-two\""},
      {"SELECT 'a', '42 ', 1.5", "unreadable integer value \"42 \""},
      {"SELECT 'a', 42, 'one and a half'", "unreadable numeric value \"one and a half\""},
      {"SELECT 'a', NULL::int8, 1.5", "column 2 of row 1 is NULL"},
      {"SELECT NULL::text, 'forty-two', 1.5", "column 1 of row 1 is NULL"},
      {"SELECT 'a', 42", "no column 3 in row 1"},
      {"SELECT 'a', 42, 1.5 WHERE false", "no column 1 in row 1"},
  };
  for (const auto& k : cases) {
    auto r = c.Exec(k.sql);
    ASSERT_TRUE(r) << k.sql << ": " << r.error().message;
    // The type list states the contract per column: the first two must hold a value, the third may
    // be NULL because it is an optional.
    auto row = r->Row<std::string, std::int64_t, std::optional<double>>(0);
    // Looks at the first character because comparing two const char* would compare addresses, not
    // text.
    if (*k.wantError == '\0') {
      ASSERT_TRUE(row) << k.sql << ": " << row.error().message;
      EXPECT_EQ(*row, std::make_tuple(std::string("a"), std::int64_t{42}, std::optional<double>(1.5))) << k.sql;
      continue;
    }
    ASSERT_FALSE(row) << k.sql;
    // The statement itself succeeded on the server, so a failed read must be marked as a
    // client-side error.
    EXPECT_EQ(row.error().kind, db::pg::ErrorKind::Client) << k.sql;
    EXPECT_NE(row.error().message.find(k.wantError), std::string::npos) << k.sql << ": " << row.error().message;
  }
  auto nulls = c.Exec("SELECT NULL::text, NULL::int8, NULL::timestamptz");
  ASSERT_TRUE(nulls) << nulls.error().message;
  auto row = nulls->Row<std::optional<std::string>, std::optional<std::int64_t>, std::optional<TimePoint>>(0);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(*row, std::make_tuple(std::nullopt, std::nullopt, std::nullopt)) << "NULL is allowed where optional";
}

TEST_F(PgLayer, TimestampsDoNotDependOnTheSessionZone) {
  auto c = Open();
  // The server prints a timestamptz in the session's zone, here 09:00:00-03 for noon UTC. The
  // setting belongs to the session, so it must be made on the same connection before the query.
  ASSERT_TRUE(c.Exec("SET TimeZone = 'America/Sao_Paulo'"));
  auto local = c.QueryValue<TimePoint>("SELECT '2024-05-01 12:00:00+00'::timestamptz");
  ASSERT_TRUE(local) << local.error().message;
  using namespace std::chrono;
  EXPECT_EQ(*local, sys_days(year{2024} / 5 / 1) + hours(12));
}

TEST_F(PgLayer, ErrorsCarrySQLStateAndKind) {
  auto c = Open();
  auto r = c.Exec("SELECT 1/0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate, "22012");
  EXPECT_EQ(r.error().kind, db::pg::ErrorKind::Server);
  EXPECT_TRUE(r.error().IsServerReport());
  EXPECT_EQ(r.error().Condition(), db::pg::ServerCondition::Other);
  EXPECT_NE(r.error().message.find("division by zero"), std::string::npos);
  EXPECT_NE(r.error().message.back(), '\n');

  auto nul = c.Exec("SELECT $1::text", Params(std::string("a\0b", 3)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, db::pg::ErrorKind::Client);
  EXPECT_TRUE(c.Exec("SELECT 1")) << "the session survives a refused statement";

  auto rows = c.QueryValue<std::int32_t>("SELECT generate_series(1, 2)");
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message.find("expected one row, got 2"), std::string::npos);
  EXPECT_FALSE(c.QueryValue<std::int32_t>("SELECT 1 WHERE false"));

  db::pg::Conn empty;
  EXPECT_FALSE(empty.IsOpen());
  auto none = empty.Exec("SELECT 1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().IsConnectionFailure());
  EXPECT_EQ(empty.CancelRequest().delivery, db::pg::CancelDelivery::Failed);
  EXPECT_EQ(empty.BackendPID(), 0);
}

TEST_F(PgLayer, SecondConcurrentUseIsRefused) {
  auto c = Open();
  std::promise<void> started;
  // The async policy matters: a deferred task would not run before get(), and the wait below would
  // hang. The task borrows c and started, which are declared earlier, so on an early return the
  // future's destructor waits for the thread before they go away.
  auto slow = std::async(std::launch::async, [&] {
    started.set_value();
    return c.Exec("SELECT pg_sleep(1.5)");
  });
  started.get_future().wait();
  // Until the other thread's statement holds the connection the second use
  // may still win; wait until the server shows it running.
  auto watcher = Open();
  // Polls through a second connection since c is occupied, for about two seconds at most. Running
  // out of rounds is no failure in itself; the check on the second use decides.
  for (int i = 0; i < 100; ++i) {
    auto n = watcher.QueryValue<std::int64_t>("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'",
                                              Params(c.BackendPID()));
    if (n && *n == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto second = c.Exec("SELECT 2");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, db::pg::ErrorKind::Busy);
  // get() also waits for the first statement to end, so it must come before the last Exec, which
  // expects the connection to be free.
  EXPECT_TRUE(slow.get()) << "the first use is not disturbed";
  EXPECT_TRUE(c.Exec("SELECT 3")) << "free again afterwards";
}

TEST_F(PgLayer, CancelRequestStopsTheStatementInFlight) {
  auto c = Open();
  auto pid = c.QueryValue<std::int32_t>("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid);
  EXPECT_EQ(c.BackendPID(), *pid);
  auto start = std::chrono::steady_clock::now();
  auto slow = std::async(std::launch::async, [&] { return c.Exec("SELECT pg_sleep(30)"); });
  auto watcher = Open();
  for (int i = 0; i < 200; ++i) {
    auto n = watcher.QueryValue<std::int64_t>(
        "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active' AND query LIKE 'SELECT pg_sleep%'",
        Params(*pid));
    if (n && *n == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(c.CancelRequest().Delivered());
  auto r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsQueryCanceled()) << r.error().sqlstate << " " << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(c.Exec("SELECT 1")) << "the session stays usable";
}

TEST_F(PgLayer, MovedConnKeepsItsSession) {
  auto c = Open();
  auto pid = c.BackendPID();
  // The same backend PID afterwards shows that the session was handed over and not opened anew.
  // After Close the object must refuse work and not reconnect.
  db::pg::Conn moved = std::move(c);
  EXPECT_EQ(moved.BackendPID(), pid);
  EXPECT_TRUE(moved.Exec("SELECT 1"));
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_FALSE(moved.Exec("SELECT 1"));
}

// A prepared statement gives what the plain one gives, and falls back to the
// plain one wherever the session cannot hold it under its name.
TEST_F(PgLayer, PreparedStatementsFallBackToPlain) {
  auto c = Open();
  const char* sql = "SELECT $1::text || '/' || $2::int4::text";
  // pg_prepared_statements lists only the current session's statements, so the count has to run on
  // the connection being checked. A failed query gives -1, which cannot pass for a real count.
  auto count = [](db::pg::Conn& on) {
    return on.QueryValue<std::int64_t>("SELECT count(*) FROM pg_prepared_statements WHERE name = 'pair'").value_or(-1);
  };
  // Failures are returned as text, so a failed comparison shows the cause.
  auto get = [&](db::pg::Conn& on, const char* text, std::int32_t n) {
    auto r = on.ExecPrepared("pair", sql, Params(std::string(text), n));
    if (!r) return "error: " + r.error().message;
    return r->Value<std::string>(0, 0).value_or("unreadable");
  };
  struct Case {
    const char* what;
    const char* before;  // run on the session first
  };
  // The order matters, as all cases share one session: DEALLOCATE fails unless an earlier case has
  // prepared the name. The last two remove the statement behind the connection's back, which it
  // can find out only when it next uses the name.
  const Case cases[] = {
      {"first use prepares", "SELECT 1"},
      {"later uses run it by name", "SELECT 1"},
      {"forgotten by the server", "DEALLOCATE pair"},
      {"forgotten with everything", "DISCARD ALL"},
  };
  for (int i = 0; const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.Exec(k.before));
    EXPECT_EQ(get(c, "it's", i), "it's/" + std::to_string(i));
    EXPECT_EQ(count(c), 1) << "prepared (again)";
    ++i;
  }

  // On a session where the name already stands for another statement the
  // statement runs plain, and the other one is left as it was.
  auto taken = Open();
  // Takes the name through SQL, so the connection has no record of it. Three rounds cover both the
  // first clash and the calls after it.
  ASSERT_TRUE(taken.Exec("PREPARE pair AS SELECT 'other'::text"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(taken, "x", i), "x/" + std::to_string(i));
  auto other = taken.QueryValue<std::string>("EXECUTE pair");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*other, "other");

  // A different text under a name already prepared runs as it stands.
  EXPECT_EQ(get(c, "a", 1), "a/1");
  // The name still stands for the text with the slash on this session; running it by name alone
  // would give "b/2".
  auto r = c.ExecPrepared("pair", "SELECT $1::text || '+' || $2::int4::text", Params(std::string("b"), 2));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Value<std::string>(0, 0).value(), "b+2");

  // Errors are the statement's own; a statement that cannot be prepared
  // reports its error as the plain statement would.
  auto bad = c.ExecPrepared("div", "SELECT 1 / $1::int4", Params(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate, "22012");
  auto broken = c.ExecPrepared("broken", "SELEC $1::int4", Params(1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().sqlstate, "42601");
  EXPECT_FALSE(c.ExecPrepared("nul", sql, Params(std::string("a\0b", 3), 1))) << "refused before the server";
  db::pg::Conn empty;
  EXPECT_TRUE(empty.ExecPrepared("pair", sql, Params(std::string("x"), 1)).error().IsConnectionFailure());
  EXPECT_TRUE(c.Exec("SELECT 1")) << "the session stays usable";
}

// Statements sent together come back in order, each on its own: one that
// fails stops none of the others, and the session leaves pipeline mode.
}  // namespace
}  // namespace limpera::dbtest
