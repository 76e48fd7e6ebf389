// The reports endpoints over a real reports folder: listing with damaged,
// foreign and renamed files, reading and deleting by hostile ids, and
// saving the current diagnosis.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/request.h"
#include "reports/report_store.h"
#include "run_env.h"
#include "support/data_folder.h"
#include "api/reports.h"
#include "api/front_door.h"
#include "api/read_body.h"

namespace limpera::runtest {
namespace {

namespace fs = std::filesystem;

// Calls the route function directly, without the front door, so no Host or token header is needed.
// The raw text still goes through ReadBody, which lets a test send a body that is not JSON. `rest`
// carries the report id that a real request has at the end of its path.
json call(api::JsonRoute route, session::AppState& state, const std::string& rawBody, std::string_view rest = {}) {
  http::Request req;
  req.method = "POST";
  req.body = rawBody;
  const json body = api::ReadBody(req);
  api::RouteContext ctx{req, body, rest};
  return route(state, ctx);
}

class ApiReports : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = session::NewAppState(session::StoresIn(data_.Path()));
    folder_ = state_->Reports().Folder();
  }
  // The temporary stream is closed at the end of the statement, so the content is on disk before a
  // route reads it. The name includes the extension, and a second write to the same name replaces
  // the file.
  void Write(const std::string& name, const std::string& content) { std::ofstream(folder_ / name) << content; }
  // Declared before state_ so that it is destroyed after it: the stores in the state work inside
  // this folder.
  testsupport::DataFolder data_;
  fs::path folder_;
  std::shared_ptr<session::AppState> state_;
};

TEST_F(ApiReports, ListSkipsWhatIsNotAReportAndFillsDefaults) {
  Write("rep_a.json", R"({"id":"rep_a","type":"maintenance","title":"T","tables_count":12.9,"saved_pretty":""})");
  // Without an id in the document, the listing takes it from the file name, here by_hand.
  Write("by_hand.json", R"({"title":"renamed by hand"})");
  Write("broken.json", R"({"id": "bro)");
  Write("list.json", "[1,2]");
  // The extension match is case sensitive. The next file, named just .json, has no extension at
  // all by the rules of std::filesystem, and dir.json below has the right name but is a directory.
  Write("upper.JSON", R"({"id":"upper"})");
  Write(".json", R"({"id":"dot"})");
  Write("notes.txt", R"({"id":"txt"})");
  fs::create_directory(folder_ / "dir.json");
  const json reply = call(api::ApiReports, *state_, "");
  ASSERT_EQ(reply["ok"], true);
  std::map<std::string, json> byId;
  // Keyed by id because the test does not depend on the order of the listing.
  for (const auto& s : reply["reports"]) byId[s["id"]] = s;
  // Eight entries were created and two are reports. The test stops here on a mismatch, since
  // looking up a missing id in the map would insert a null and blur the cause.
  ASSERT_EQ(byId.size(), 2u) << reply.dump();
  EXPECT_EQ(byId["rep_a"]["tables_count"], 12);
  EXPECT_EQ(byId["rep_a"]["saved_pretty"], "0 B");
  EXPECT_EQ(byId["by_hand"]["type"], "maintenance");
  EXPECT_EQ(byId["by_hand"]["outcome"], "completed");
  EXPECT_EQ(byId["by_hand"]["db_size_before"], "—");
  EXPECT_EQ(byId["by_hand"]["title"], "renamed by hand");
}

TEST_F(ApiReports, ReadAndDeleteStayInsideTheFolder) {
  Write("rep_x.json", R"({"id":"rep_x","title":"inside"})");
  // a report-looking file one level up: never reachable
  std::ofstream(folder_.parent_path() / "secret.json") << R"({"title":"outside"})";
  const json notFound = {{"ok", false}, {"error", "Relatório não encontrado."}};
  struct Case {
    // A std::string and not a C string, because the last case contains a zero byte. Its length of
    // 6 keeps that byte in the id; cut at the zero it would read rep_x and be found.
    std::string id;
    bool found;
  } cases[] = {
      {"rep_x", true},          {"../reports/rep_x", true}, {"..\\rep_x", true}, {"a/b/rep_x", true},
      {"../secret", false},     {"..", false},              {"", false},         {"/", false},
      {"..\\secret", false},    {"rep_x.json", false},      {std::string("rep_x\0", 6), false},
  };
  // What decides is the part after the last slash or backslash. "../reports/rep_x" and "a/b/rep_x"
  // both come down to rep_x and find the file inside the folder, while "../secret" comes down to
  // secret, which has no file there. An id is given without its extension, so "rep_x.json" finds
  // nothing.
  for (const auto& c : cases) {
    const json r = call(api::ApiReport, *state_, "", c.id);
    if (c.found) {
      EXPECT_EQ(r["ok"], true) << c.id;
      EXPECT_EQ(r["report"]["title"], "inside");
    } else {
      EXPECT_EQ(r, notFound) << c.id;
    }
  }
  Write("broken.json", "{ nope");
  // A report that cannot be parsed gets the same reply as one that does not exist.
  EXPECT_EQ(call(api::ApiReport, *state_, "", "broken"), notFound);

  const json gone = {{"ok", true}, {"error", nullptr}};
  // Deleting something absent counts as success, so the reply alone proves nothing here; the check
  // that the outer file still exists does.
  EXPECT_EQ(call(api::ApiReportDelete, *state_, R"({"id": "../secret"})"), gone);
  EXPECT_TRUE(fs::exists(folder_.parent_path() / "secret.json"));
  // The doubled backslash is a JSON escape for one. The id is trimmed first and then reduced to
  // rep_x, so this call does remove the file.
  EXPECT_EQ(call(api::ApiReportDelete, *state_, R"({"id": "  ..\\rep_x  "})"), gone);
  EXPECT_FALSE(fs::exists(folder_ / "rep_x.json"));
  EXPECT_EQ(call(api::ApiReportDelete, *state_, R"({"id": "rep_x"})"), gone);  // twice: still success
  const json missing = {{"ok", false}, {"error", "ID ausente."}};
  // An absent, blank or non-text id and an unreadable body are treated alike: as no id given.
  for (const char* b : {R"({})", R"({"id": "   "})", R"({"id": 5})", "not json"})
    EXPECT_EQ(call(api::ApiReportDelete, *state_, b), missing) << b;
  // A directory under the report's file name makes the deletion fail, which separates a real
  // failure from a file that was already gone.
  fs::create_directory(folder_ / "stuck.json");
  EXPECT_EQ(call(api::ApiReportDelete, *state_, R"({"id": "stuck"})"),
            (json{{"ok", false}, {"error", "Falha ao excluir relatório."}}));
  fs::remove(folder_ / "stuck.json");
  fs::remove(folder_.parent_path() / "secret.json");
}

TEST_F(ApiReports, AnalysisSaveStoresTheDiagnosis) {
  const json nothing = {{"ok", false}, {"error", "Nenhuma análise recente para salvar."}};
  EXPECT_EQ(call(api::ApiAnalysisSave, *state_, "{}"), nothing);
  // A diagnosis with a database name but an empty table list still counts as nothing to save.
  ASSERT_TRUE(state_->SetDiagnosis(nullptr, {.dbname = "loja", .tables = std::make_shared<const json>(json::array())}));
  EXPECT_EQ(call(api::ApiAnalysisSave, *state_, "{}"), nothing);  // no tables
  // The table name holds &, < and > so that the check on the raw file below can tell whether they
  // were written as they are or escaped.
  ASSERT_TRUE(state_->SetDiagnosis(
      nullptr,
      {.dbname = "loja",
       .dbSizePretty = "12 MB",
       .tables = std::make_shared<const json>(json::array({{{"qualified_name", "\"public\".\"a<&>\""}}})),
       .estimates = std::make_shared<const json>(json::array({{{"table", "\"public\".\"a<&>\""}}})),
       .potential = std::make_shared<const json>(json{{"total_recoverable_pretty", "3 MB"}})}));
  // The body plays no part, so text that is not JSON works too. Saving does not use up the
  // diagnosis: the second call stores it again under a new id.
  const json r1 = call(api::ApiAnalysisSave, *state_, "ignored");
  const json r2 = call(api::ApiAnalysisSave, *state_, "{}");
  ASSERT_EQ(r1["ok"], true);
  ASSERT_EQ(r2["ok"], true);
  EXPECT_NE(r1["report_id"], r2["report_id"]);
  const json doc = call(api::ApiReport, *state_, "", r1["report_id"].get<std::string>())["report"];
  EXPECT_EQ(doc["type"], "analysis");
  EXPECT_EQ(doc["title"], "Análise diagnóstica — loja");
  EXPECT_EQ(doc["outcome"], "analyzed");
  // An analysis changes nothing in the database, so both sizes come from dbSizePretty. The saved
  // amount is the estimate in potential, not a measured gain.
  EXPECT_EQ(doc["db_size_before"], "12 MB");
  EXPECT_EQ(doc["db_size_after"], "12 MB");
  EXPECT_EQ(doc["saved_pretty"], "3 MB");
  EXPECT_EQ(doc["tables_count"], 1);
  // Reads the bytes on disk, because parsing would hide the layout: special characters unescaped,
  // an indent of two spaces and no newline at the end.
  std::ifstream in(folder_ / (r1["report_id"].get<std::string>() + ".json"));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("a<&>"), std::string::npos);
  EXPECT_NE(text.find("\n  \""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const json list = call(api::ApiReports, *state_, "")["reports"];
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace limpera::runtest

namespace limpera::runtest {
namespace {

// The routes are wired through the front door: method, path, prefix and
// the percent-decoded id.
TEST_F(ApiReports, RoutedThroughTheHandler) {
  Write("rep_y z.json", R"({"id":"rep_y z","title":"spaced"})");
  api::FrontDoor h{state_};
  // Sends a request with the Host and token headers the other tests leave out. The path is given
  // already decoded, with a plain space in the id. Refusals that carry ok false also have status
  // 200, so one status check fits these calls.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.headers.emplace("Host", "127.0.0.1");
    r.headers.emplace("X-Auth-Token", state_->Token());
    r.body = body;
    auto res = h(r);
    EXPECT_EQ(res.status, 200) << method << " " << path;
    return json::parse(res.body, nullptr, false);
  };
  EXPECT_EQ(send("GET", "/api/reports", "")["reports"].size(), 1u);
  EXPECT_EQ(send("GET", "/api/reports/rep_y z", "")["report"]["title"], "spaced");
  // With no run, database or diagnosis in place, each of these three routes gives its own error
  // text, which shows that the path reached the right one.
  EXPECT_EQ(send("POST", "/api/cancel", ""), (json{{"ok", false}, {"error", "Nada em execução."}}));
  EXPECT_EQ(send("POST", "/api/run", "{}"), (json{{"ok", false}, {"error", "Conecte-se e selecione um banco."}}));
  EXPECT_EQ(send("POST", "/api/analysis/save", ""),
            (json{{"ok", false}, {"error", "Nenhuma análise recente para salvar."}}));
  EXPECT_EQ(send("POST", "/api/reports/delete", R"({"id":"rep_y z"})"), (json{{"ok", true}, {"error", nullptr}}));
  EXPECT_EQ(send("GET", "/api/reports", "")["reports"].size(), 0u);
}

}  // namespace
}  // namespace limpera::runtest
