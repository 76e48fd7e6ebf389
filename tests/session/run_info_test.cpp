// The run document: derived keys, snapshots that later events never change,
// and the reply text the state endpoint splices it into.
#include "session/run_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fmtutil/json_text.h"

namespace limpera::session {
namespace {

using nlohmann::json;

// Feeds events into a run document and checks what its snapshots and its JSON text say, without a
// server or a real run. MakeRunEvent wraps a type and payload into an envelope with ready text,
// Append adds it and moves the derived keys on, and Take hands out a snapshot that later events
// leave alone. ReplyWithRunInfo then sets such a snapshot into a state reply. fresh() gives the
// tests the same starting document.
RunInfo fresh() { return RunInfo("loja", "completo", true); }

TEST(RunInfo, StartValues) {
  RunInfo info = fresh();
  const json doc = info.Take().ToJSON();
  EXPECT_EQ(doc, (json{{"summary", nullptr},
                       {"dbname", "loja"},
                       {"mode", "completo"},
                       {"reindex", true},
                       {"cycle", "Iniciando…"},
                       {"current_table", ""},
                       {"current_status", ""},
                       {"statuses", json::object()},
                       {"events", json::array()}}));
  // The text and the value are two ways to the same document and must agree, also while the event
  // list is still empty.
  EXPECT_EQ(json::parse(info.Take().ToJSONText()), doc);
}

TEST(RunInfo, DerivedKeysFollowTheEvents) {
  // The three texts are what the snapshot must show after the event of that row, given all rows
  // before it.
  struct Step {
    const char* type;
    json payload;
    std::string cycle, table, status;
  };
  // A finished table clears the status but stays the current table, and a new cycle does not clear
  // it either. In the last two rows the text "2" and null both read as 0, while 2.7 is cut to 2.
  const std::vector<Step> steps = {
      {"run_started", {{"dbname", "loja"}}, "Iniciando…", "", ""},
      {"cycle_started", {{"cycle", 1}, {"max_cycles", 3}}, "Ciclo 1/3", "", ""},
      {"table_started", {{"table", "\"public\".\"a\""}, {"index", 1}, {"count", 2}}, "Ciclo 1/3", "\"public\".\"a\"", ""},
      {"table_status", {{"message", "Otimizando..."}}, "Ciclo 1/3", "\"public\".\"a\"", "Otimizando..."},
      {"table_done", {{"result", {{"table", "\"public\".\"a\""}, {"outcome", "SUCCESS"}}}}, "Ciclo 1/3", "\"public\".\"a\"", ""},
      {"table_started", {{"table", "\"public\".\"b\""}}, "Ciclo 1/3", "\"public\".\"b\"", ""},
      {"table_status", {{"message", "Processando..."}}, "Ciclo 1/3", "\"public\".\"b\"", "Processando..."},
      {"table_done", {{"result", {{"table", "\"public\".\"b\""}, {"outcome", "CANCELLED"}}}}, "Ciclo 1/3", "\"public\".\"b\"", ""},
      // numbers of another kind read as 0
      {"cycle_started", {{"cycle", "2"}, {"max_cycles", nullptr}}, "Ciclo 0/0", "\"public\".\"b\"", ""},
      {"cycle_started", {{"cycle", 2.7}, {"max_cycles", 3}}, "Ciclo 2/3", "\"public\".\"b\"", ""},
  };
  // One document runs through all the steps, so the order of the rows matters: a row that leaves a
  // key alone repeats the value from the row above.
  RunInfo info = fresh();
  for (const auto& s : steps) {
    info.Append(MakeRunEvent(s.type, s.payload));
    const auto snap = info.Take();
    SCOPED_TRACE(s.type);
    EXPECT_EQ(snap.Cycle(), s.cycle);
    EXPECT_EQ(snap.CurrentTable(), s.table);
    EXPECT_EQ(snap.CurrentStatus(), s.status);
  }
  const auto snap = info.Take();
  // Events that change no derived key, such as run_started, are still kept and counted.
  EXPECT_EQ(snap.EventCount(), steps.size());
  // The outcome is reduced to two states: SUCCESS becomes ok, and CANCELLED counts as fail.
  EXPECT_EQ(snap.Statuses().at("\"public\".\"a\""), (RunInfo::Status{"ok", "ok"}));
  EXPECT_EQ(snap.Statuses().at("\"public\".\"b\""), (RunInfo::Status{"fail", "fail"}));
  EXPECT_TRUE(snap.Summary().is_null());

  info.Append(MakeRunEvent("run_summary", {{"report_id", "rep_x"}, {"cancelled", false}}));
  // The summary is the payload as it was given, without the type and time that the envelope adds.
  EXPECT_EQ(info.Take().Summary(), (json{{"report_id", "rep_x"}, {"cancelled", false}}));
}

// A page after a reload reads the statuses only: a table the run did not
// maintain is never shown as a failure, nor as done.
TEST(RunInfo, StatusesTellTheOutcomesApart) {
  const auto done = [](const char* table, const char* outcome) {
    return MakeRunEvent("table_done", {{"result", {{"table", table}, {"outcome", outcome}}}});
  };
  RunInfo info = fresh();
  info.Append(MakeRunEvent("tables_skipped", {{"cycle", 1},
                                              {"tables", json::array({{{"table", "s.denied"}, {"reason", "sem permissão"}},
                                                                      "not a record", // neither is a table
                                                                      {{"reason", "no table named"}}})}}));
  info.Append(done("s.ok", "SUCCESS"));
  info.Append(done("s.err", "ERROR"));
  info.Append(done("s.gone", "SKIPPED"));
  info.Append(done("s.held", "BLOCKED"));
  info.Append(done("s.stopped", "CANCELLED"));
  info.Append(done("s.odd", "SOMETHING_NEW"));
  // Deferred, then done at its second turn: the last word stands.
  info.Append(MakeRunEvent("table_done", {{"result", {{"table", "s.later"}, {"outcome", "BLOCKED"}}}, {"deferred", true}}));
  info.Append(MakeRunEvent("table_started", {{"table", "s.later"}}));
  info.Append(done("s.later", "SUCCESS"));
  const std::map<std::string, std::string> expected = {
      {"s.denied", "skip"}, {"s.ok", "ok"},          {"s.err", "fail"},   {"s.gone", "skip"}, {"s.held", "blocked"},
      {"s.stopped", "fail"}, {"s.odd", "fail"}, {"s.later", "ok"},
  };
  const auto statuses = info.Take().Statuses();
  ASSERT_EQ(statuses.size(), expected.size());
  for (const auto& [table, status] : expected) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(statuses.contains(table));
    EXPECT_EQ(statuses.at(table).status, status);
  }
  // Only the events from the cursor on: the deferred table's second turn.
  const auto since = info.Take().Statuses(8);
  EXPECT_EQ(since.size(), 1u);
  EXPECT_EQ(since.at("s.later").status, "ok");
}

TEST(RunInfo, EnvelopeHasTypeTimeAndPayloadAndAMatchingText) {
  const auto ev = MakeRunEvent("cycle_done", {{"cycle", 1}, {"saved_pretty", "0"}, {"bad", std::nan("")}}, 12.5);
  const json expected = {{"type", "cycle_done"}, {"t", 12.5}, {"cycle", 1}, {"saved_pretty", "0"}, {"bad", nullptr}};
  // The NaN is already null in the envelope, so the value and the text below cannot differ on it.
  EXPECT_EQ(*ev->envelope, expected);
  // Keys stand in byte order, so the added "t" and "type" are sorted in among the payload's keys
  // and do not lead the text.
  EXPECT_EQ(ev->text, R"({"bad":null,"cycle":1,"saved_pretty":"0","t":12.5,"type":"cycle_done"})");
  const auto now = MakeRunEvent("reindex_done", json::object());
  // Without a time argument the clock is used, in seconds since the epoch, a count that is already
  // beyond 1.7e9. The 12.5 above replaces it to make the text predictable.
  EXPECT_GT((*now->envelope)["t"].get<double>(), 1.7e9);
  EXPECT_EQ(now->envelope->size(), 2u);
}

// A snapshot is a moment: events appended after it (across chunk borders)
// never show in it, and it outlives the live document.
TEST(RunInfo, SnapshotIsStableAcrossChunksAndOutlivesTheDocument) {
  std::optional<RunInfo> info(fresh());
  const std::size_t first = kRunInfoChunkSize - 1;
  for (std::size_t i = 0; i < first; ++i) info->Append(MakeRunEvent("table_status", {{"message", std::to_string(i)}}));
  const auto before = info->Take();
  for (std::size_t i = 0; i < 2 * kRunInfoChunkSize + 3; ++i)
    info->Append(MakeRunEvent("table_status", {{"message", "later"}}));
  const auto after = info->Take();
  info.reset();

  ASSERT_EQ(before.EventCount(), first);
  EXPECT_EQ(before.CurrentStatus(), std::to_string(first - 1));
  const json doc = json::parse(before.ToJSONText());
  ASSERT_EQ(doc["events"].size(), first);
  for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(doc["events"][i]["message"], std::to_string(i));
  EXPECT_EQ(after.EventCount(), first + 2 * kRunInfoChunkSize + 3);
  EXPECT_EQ(json::parse(after.ToJSONText()), after.ToJSON());
  // Full chunks are kept packed: their events read back as they were made,
  // one by one and in a run from any place.
  EXPECT_EQ(after.EventJSON(10)["message"], "10");
  EXPECT_EQ(after.EventJSON(first - 1)["message"], std::to_string(first - 1));
  EXPECT_EQ(after.EventJSON(kRunInfoChunkSize + 7)["message"], "later");
  std::vector<std::string> tail;
  after.ForEachEventText(first - 2, [&](std::string_view t) { tail.push_back(json::parse(t)["message"]); });
  ASSERT_EQ(tail.size(), 2 * kRunInfoChunkSize + 5);
  EXPECT_EQ(tail[0], std::to_string(first - 2));
  EXPECT_EQ(tail[1], std::to_string(first - 1));
  EXPECT_EQ(tail.back(), "later");
}

TEST(RunInfo, ReplyWithRunInfoKeepsKeyOrderAndEscapes) {
  RunInfo info = fresh();
  info.Append(MakeRunEvent("table_started", {{"table", "\"x\".\"run_info\":\"<&>\""}}));
  const auto snap = info.Take();
  // The database name contains the text of the key itself, so a splice that searched for it would
  // land inside a value. In byte order run_info falls after dbname and before running, so it has
  // to go into the middle of the object and not at an end.
  const json reply = {{"version", "1.5.2"}, {"running", true}, {"dbname", "\"run_info\":\"z"}, {"zz", 1}};
  const auto text = ReplyWithRunInfo(reply, &snap);
  ASSERT_TRUE(text);
  json expected = reply;
  expected["run_info"] = snap.ToJSON();
  // byte for byte what encoding the whole value would give (keys in byte
  // order, "<&>" unescaped), without encoding the events again
  EXPECT_EQ(*text, fmtutil::ToCompactJSON(expected).value());
  EXPECT_NE(text->find("<&>"), std::string::npos);

  // Without a run the key is still written, with null as its value.
  const auto none = ReplyWithRunInfo(reply, nullptr);
  ASSERT_TRUE(none);
  expected["run_info"] = nullptr;
  EXPECT_EQ(*none, fmtutil::ToCompactJSON(expected).value());
}

}  // namespace
}  // namespace limpera::session
