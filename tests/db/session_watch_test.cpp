// What a session watches besides its keepalives: a closed give-up signal
// ends a wait at once (also a connection set-up), a statement that hears
// nothing past its silence limit is cancelled on a server that answers and
// given up on one that cannot be reached, and a cancel request is waited for
// no longer than its deadline. The silent network is a relay of the test's
// own on 127.0.0.1 that stops passing bytes and keeps its connections open.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/pg_conn.h"
#include "db_env.h"
#include "support/pg_relay.h"

namespace limpera::dbtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SessionWatch : public DbSuite {
 protected:
  void TearDown() override {
    if (relay_) relay_->Thaw();
    relay_.reset();
  }

  // The suite's database as a session opens it, through `port` when given.
  db::pg::ConnectSettings Settings(int port = 0) const {
    const auto p = database()->Params();
    db::pg::ConnectSettings s;
    s.host = p.host;
    s.port = static_cast<std::uint16_t>(port ? port : p.port);
    s.user = p.user;
    s.password = p.password;
    s.dbname = p.dbname;
    return s;
  }
  int RelayPort() {
    relay_ = testsupport::PgRelay::Start(database()->server().host, database()->server().port);
    EXPECT_TRUE(relay_);
    return relay_ ? relay_->Port() : 0;
  }

  std::unique_ptr<testsupport::PgRelay> relay_;
};

// A signal closed while a statement waits, or before one starts, or before
// the session is opened: the wait ends at once with the signal's reason, the
// session is closed, and nothing more is tried on it.
TEST_F(SessionWatch, ClosedSignalEndsEveryWaitAtOnce) {
  auto signal = std::make_shared<sync::OnceSignal>();
  auto s = Settings();
  s.watch.giveUpWhen.push_back({signal, "a execução foi interrompida"});
  auto conn = db::pg::Conn::Open(s);
  ASSERT_TRUE(conn) << conn.error().message;
  ASSERT_TRUE(conn->Exec("SELECT 1")) << "an open signal changes nothing";

  auto slow = std::async(std::launch::async, [&] { return conn->Exec("SELECT pg_sleep(30)"); });
  std::this_thread::sleep_for(300ms);
  const auto closedAt = Clock::now();
  signal->Close();
  ASSERT_EQ(slow.wait_for(2s), std::future_status::ready) << "the statement went on waiting";
  EXPECT_LT(Clock::now() - closedAt, 1s);
  const auto r = slow.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, db::pg::ErrorKind::Connection);
  EXPECT_EQ(r.error().message, "a execução foi interrompida");
  EXPECT_FALSE(conn->IsOpen());
  EXPECT_FALSE(conn->Exec("SELECT 1"));

  const auto refused = db::pg::Conn::Open(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a execução foi interrompida");
}

// A connection set-up to a server that never answers (the relay frozen
// before the first byte) ends when its signal is closed, long before the
// connect time-out.
TEST_F(SessionWatch, ClosedSignalEndsAConnectionSetUp) {
  auto s = Settings(RelayPort());
  ASSERT_NE(s.port, 0);
  relay_->Freeze();
  auto signal = std::make_shared<sync::OnceSignal>();
  s.watch.giveUpWhen.push_back({signal, "o programa está sendo encerrado"});
  auto opening = std::async(std::launch::async, [&] { return db::pg::Conn::Open(s); });
  std::this_thread::sleep_for(500ms);
  const auto closedAt = Clock::now();
  signal->Close();
  ASSERT_EQ(opening.wait_for(2s), std::future_status::ready) << "the set-up waited for its time-out";
  EXPECT_LT(Clock::now() - closedAt, 1s);
  const auto r = opening.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "o programa está sendo encerrado");
}

// Past its silence limit a statement gets a cancel request. A server that
// is there takes it: the statement ends as cancelled, the session stays,
// nothing is given up. A server that cannot be reached: the session gives
// up once the cancel has had its deadline, and says so to whoever watches.
TEST_F(SessionWatch, SilenceIsCancelledOnAServerThatAnswersAndGivenUpOnOneThatDoesNot) {
  struct Case {
    const char* what;
    bool frozen;
  } cases[] = {{"server there, statement long", false}, {"path silent", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Settings(RelayPort());
    ASSERT_NE(s.port, 0);
    auto silent = std::make_shared<sync::OnceSignal>();
    s.watch.silenceLimit = 1s;
    s.watch.onSilence = silent;
    auto conn = db::pg::Conn::Open(s);
    ASSERT_TRUE(conn) << conn.error().message;
    if (c.frozen) relay_->Freeze();
    const auto t0 = Clock::now();
    const auto r = conn->Exec(c.frozen ? "SELECT 1" : "SELECT pg_sleep(30)");
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    if (c.frozen) {
      EXPECT_EQ(r.error().kind, db::pg::ErrorKind::Connection);
      EXPECT_EQ(r.error().message, "o servidor não respondeu em 1 s");
      EXPECT_TRUE(silent->Closed());
      EXPECT_FALSE(conn->IsOpen());
      EXPECT_GE(took, 1s + db::pg::kCancelDeadline);
      EXPECT_LT(took, 1s + db::pg::kCancelDeadline + 2s);
    } else {
      EXPECT_TRUE(r.error().IsQueryCanceled()) << r.error().message;
      EXPECT_FALSE(silent->Closed());
      EXPECT_LT(took, 5s);
      EXPECT_TRUE(conn->Exec("SELECT 1")) << "the session stays usable";
    }
    relay_->Thaw();
  }
}

// A statement that keeps hearing from the server is never silent, however
// long it lasts: rows that trickle in reset the limit.
TEST_F(SessionWatch, RepliesThatKeepComingAreNotSilence) {
  auto s = Settings();
  s.watch.silenceLimit = 1s;
  auto conn = db::pg::Conn::Open(s);
  ASSERT_TRUE(conn) << conn.error().message;
  // A notice every 0.4 s for 3 s, then the result.
  const auto r = conn->Exec(
      "DO $$ BEGIN FOR i IN 1..8 LOOP RAISE NOTICE 'tick %', i; PERFORM pg_sleep(0.4); END LOOP; END $$");
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(conn->IsOpen());
}

// A cancel request that gets no answer is waited for no longer than its
// deadline; without one the caller does not wait at all.
TEST_F(SessionWatch, CancelRequestIsWaitedForNoLongerThanItsDeadline) {
  auto conn = db::pg::Conn::Open(Settings(RelayPort()));
  ASSERT_TRUE(conn) << conn.error().message;
  relay_->Freeze();
  struct Case {
    std::chrono::milliseconds deadline;
  } cases[] = {{1000ms}, {0ms}};
  for (const auto& c : cases) {
    const auto t0 = Clock::now();
    const auto out = conn->CancelRequest(c.deadline);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(out.delivery, db::pg::CancelDelivery::Pending) << c.deadline.count();
    EXPECT_GE(took, c.deadline);
    EXPECT_LT(took, c.deadline + 500ms);
  }
  relay_->Thaw();
  // Through a path that works the same request is delivered.
  EXPECT_TRUE(conn->CancelRequest().Delivered());
}

}  // namespace
}  // namespace limpera::dbtest
