#include "reports/report_store.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "fmtutil/fmtutil.h"
#include "settings/temp_folder.h"

namespace limpera::reports {
namespace {

using json = nlohmann::json;
using testing::TempFolder;
namespace fs = std::filesystem;

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class ReportStoreTest : public ::testing::Test {
 protected:
  fs::path reports() const { return root.path() / "limpera" / "reports"; }
  ReportStore store() const { return ReportStore(reports()); }
  // Files get explicit, distinct times so the order is not left to the clock.
  void place(const std::string& name, const std::string& bytes, int ageSeconds) {
    fs::create_directories(reports());
    writeBytes(reports() / name, bytes);
    fs::last_write_time(reports() / name, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
  std::vector<std::string> listedIds() const {
    std::vector<std::string> ids;
    for (const auto& s : store().listReports()) ids.push_back(s["id"].get<std::string>());
    return ids;
  }
  TempFolder root;
};

TEST_F(ReportStoreTest, SaveWritesTheIndentedDocumentUnderANewId) {
  const auto now = std::chrono::system_clock::now();
  json doc = {{"type", "maintenance"}, {"title", "Manutenção — a<b&c>"}, {"results", json::array({{{"x", 1}}})}};
  auto id = store().saveReport(doc, now);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(std::regex_match(*id, std::regex("rep_\\d{8}_\\d{6}_[0-9a-f]{6}"))) << *id;

  const fs::path file = reports() / (*id + ".json");
  const std::string text = readBytes(file);
  EXPECT_EQ(text,
            "{\n"
            "  \"created_at\": \"" + fmtutil::ISODate(now) + "\",\n"
            "  \"id\": \"" + *id + "\",\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"x\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"title\": \"Manutenção — a<b&c>\",\n"
            "  \"type\": \"maintenance\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = store().getReport(*id);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["id"], *id);
}

TEST_F(ReportStoreTest, SaveKeepsTheDocumentsOwnIdAndTime) {
  auto id = store().saveReport({{"id", "mine"}, {"created_at", "2020-01-01T00:00:00Z"}});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "mine");
  EXPECT_EQ((*store().getReport("mine"))["created_at"], "2020-01-01T00:00:00Z");

  const auto now = std::chrono::system_clock::now();
  for (json createdAt : {json(""), json(5), json(nullptr)}) {
    auto again = store().saveReport({{"id", "t"}, {"created_at", createdAt}}, now);
    ASSERT_TRUE(again);
    EXPECT_EQ((*store().getReport("t"))["created_at"], fmtutil::ISODate(now)) << createdAt;
  }
}

TEST_F(ReportStoreTest, SaveRefusesWhatCannotBeStoredSafely) {
  fs::create_directories(reports());
  writeBytes(root.path() / "limpera" / "victim.json", "{}");
  struct Case {
    const char* name;
    json doc;
    std::string id;
  };
  const Case cases[] = {
      {"id that climbs out", {{"id", "../victim"}}, "../victim"},
      {"id with a backslash", {{"id", "..\\victim"}}, "..\\victim"},
      {"id that is a dot pair", {{"id", ".."}}, ".."},
      {"not an object", json::array({1, 2}), ""},
      {"infinite number", {{"id", "inf"}, {"x", std::numeric_limits<double>::infinity()}}, "inf"},
  };
  for (const auto& c : cases) {
    auto r = store().saveReport(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().id, c.id) << c.name;
    EXPECT_FALSE(r.error().message.empty()) << c.name;
  }
  EXPECT_EQ(readBytes(root.path() / "limpera" / "victim.json"), "{}");
  EXPECT_TRUE(fs::is_empty(reports()));
}

TEST_F(ReportStoreTest, AFolderThatCannotBeWrittenFailsTheSaveButGivesTheId) {
  writeBytes(root.path() / "limpera", "a file where the data folder should be");
  auto r = store().saveReport({{"type", "maintenance"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().id.starts_with("rep_")) << r.error().id;
  EXPECT_NE(r.error().message.find("reports"), std::string::npos) << r.error().message;
  EXPECT_TRUE(store().listReports().is_null());
  EXPECT_FALSE(store().getReport(r.error().id));
}

TEST_F(ReportStoreTest, TwoReportsSavedInTheSameSecondAreBothListedNewestFirst) {
  const auto now = std::chrono::system_clock::now();
  auto first = store().saveReport({{"title", "first"}}, now);
  auto second = store().saveReport({{"title", "second"}}, now);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  fs::last_write_time(reports() / (*first + ".json"), fs::file_time_type::clock::now() - std::chrono::seconds(5));
  EXPECT_EQ(listedIds(), (std::vector<std::string>{*second, *first}));
}

TEST_F(ReportStoreTest, ListingSkipsWhatIsNotAReportAndNamesRenamedFiles) {
  place("newest.json", R"({"id":"rep_a","title":"A","tables_count":3})", 1);
  place("x.json", R"({"title":"renamed by hand"})", 2);
  place("oldest.json", R"({"id":"","type":"analysis"})", 30);
  place("UPPER.JSON", R"({"id":"upper"})", 3);
  place("notjson.json", "this is not json", 4);
  place("array.json", "[1,2,3]", 5);
  place("empty.json", "", 6);
  place("half.json", R"({"id":"half","title":)", 7);
  place("rep_b.json.tmp.Ab12Cd", R"({"id":"temporary"})", 8);
  place("readme.txt", R"({"id":"txt"})", 9);
  fs::create_directories(reports() / "folder.json");
  ASSERT_EQ(::mkfifo((reports() / "pipe.json").c_str(), 0644), 0);  // must not hang the listing
  writeBytes(root.path() / "outside.json", R"({"id":"outside"})");
  fs::create_symlink(root.path() / "outside.json", reports() / "link.json");

  auto list = store().listReports();
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"rep_a", "x", "oldest"}));
  EXPECT_EQ(list[0]["tables_count"], 3);
  EXPECT_EQ(list[1]["title"], "renamed by hand");
  EXPECT_EQ(list[2]["type"], "analysis");
}

TEST_F(ReportStoreTest, AnEmptyOrMissingFolderListsAsAnEmptyList) {
  auto list = store().listReports();  // creates the folder
  EXPECT_EQ(list, json::array());
  EXPECT_TRUE(fs::is_directory(reports()));
}

TEST_F(ReportStoreTest, ReadingNeverLeavesTheFolder) {
  place("inner.json", R"({"id":"inner"})", 1);
  place("broken.json", R"({"id":)", 1);
  writeBytes(root.path() / "limpera" / "secret.json", R"({"id":"secret"})");
  writeBytes(root.path() / "secret.json", R"({"id":"secret"})");
  fs::create_symlink(root.path() / "secret.json", reports() / "link.json");

  struct Case {
    std::string id;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"inner", "inner"},
      {"../inner", "inner"},
      {"..\\..\\inner", "inner"},
      {"%2e%2e/inner", "inner"},
      {"../secret", std::nullopt},
      {"../../secret", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"link", std::nullopt},
      {"broken", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {std::string("inner\0", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = store().getReport(c.id);
    ASSERT_EQ(doc.has_value(), c.want.has_value()) << c.id;
    if (doc) {
      EXPECT_EQ((*doc)["id"], *c.want) << c.id;
    }
  }
}

TEST_F(ReportStoreTest, DeletingRemovesOnlyTheReportsOwnFile) {
  place("a.json", "{}", 1);
  writeBytes(root.path() / "limpera" / "keep.json", "{}");
  writeBytes(root.path() / "keep.json", "{}");
  fs::create_symlink(root.path() / "keep.json", reports() / "link.json");
  fs::create_directories(reports() / "dir.json");

  EXPECT_TRUE(store().deleteReport("a"));
  EXPECT_FALSE(fs::exists(reports() / "a.json"));
  EXPECT_TRUE(store().deleteReport("a"));  // twice: still success
  EXPECT_TRUE(store().deleteReport("../keep"));
  EXPECT_TRUE(store().deleteReport("../../keep"));
  EXPECT_TRUE(store().deleteReport("link"));  // the link goes, its target stays
  EXPECT_FALSE(fs::exists(fs::symlink_status(reports() / "link.json")));
  EXPECT_FALSE(store().deleteReport("dir"));
  EXPECT_FALSE(store().deleteReport(std::string("a\0", 2)));
  EXPECT_TRUE(fs::exists(root.path() / "limpera" / "keep.json"));
  EXPECT_TRUE(fs::exists(root.path() / "keep.json"));
  EXPECT_TRUE(fs::is_directory(reports() / "dir.json"));
}

TEST(ReportsForUser, LiveInTheDataFolderUnderLocalAppData) {
  TempFolder root;
  const char* previous = std::getenv("LOCALAPPDATA");
  std::string saved = previous ? previous : "";
  ::setenv("LOCALAPPDATA", root.path().c_str(), 1);
  const auto dir = ReportsDir();
  auto id = ReportStore::ForUser().saveReport({{"title", "t"}});
  if (previous) ::setenv("LOCALAPPDATA", saved.c_str(), 1);
  else ::unsetenv("LOCALAPPDATA");

  EXPECT_EQ(dir, root.path() / "limpera" / "reports");
  ASSERT_TRUE(id);
  EXPECT_TRUE(fs::is_regular_file(root.path() / "limpera" / "reports" / (*id + ".json")));
}

}  // namespace
}  // namespace limpera::reports
