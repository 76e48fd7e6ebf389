/*
 * Runs the report store against real files: saving, reading, listing and deleting JSON documents
 * in one folder, keyed by file name. The fixture gives each test its own temporary root with the
 * reports folder two levels below it, so files can be laid beside and above the folder to see
 * whether an id reaches them. Its store() builds a new object per call, so what a later call finds
 * must have come from disk. The last tests cover harder conditions: very deep nesting, links in
 * the folder, a full or read-only folder, and a writer killed midway.
 */
#include "reports/report_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fmtutil/fmtutil.h"
#include "fmtutil/json_text.h"
#include "support/data_folder.h"
#include "support/small_mount.h"

namespace limpera::reports {
namespace {

using json = nlohmann::json;
using TempFolder = testsupport::DataFolder;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the comparisons here use expected
// texts that are not empty.
std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line runs. Parent folders are not created, and a failed open passes silently.
void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class ReportStoreTest : public ::testing::Test {
 protected:
  // The folder does not exist when a test starts; a test creates it itself or leaves that to the
  // store. Two levels down, both ../ and ../../ still land inside the temporary root.
  fs::path reports() const { return root.Path() / "limpera" / "reports"; }
  ReportStore store() const { return ReportStore(reports()); }
  // Files get explicit, distinct times so the order is not left to the clock.
  void place(const std::string& name, const std::string& bytes, int ageSeconds) {
    fs::create_directories(reports());
    writeBytes(reports() / name, bytes);
    // A larger age means an older file. Listings put the newest first, so age 1 comes before age
    // 30.
    fs::last_write_time(reports() / name, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }
  std::vector<std::string> listedIds() const {
    std::vector<std::string> ids;
    for (const auto& s : store().ListReports()) ids.push_back(s["id"].get<std::string>());
    return ids;
  }
  TempFolder root;
};

TEST_F(ReportStoreTest, SaveWritesTheIndentedDocumentUnderANewId) {
  const auto now = std::chrono::system_clock::now();
  json doc = {{"type", "maintenance"}, {"title", "Manutenção — a<b&c>"}, {"results", json::array({{{"x", 1}}})}};
  auto id = store().SaveReport(doc, now);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(std::regex_match(*id, std::regex("rep_\\d{8}_\\d{6}_[0-9a-f]{6}"))) << *id;

  const fs::path file = reports() / (*id + ".json");
  const std::string text = readBytes(file);
  // Compared byte for byte: two-space indent, keys in alphabetical order, no final line break, and
  // accents, angle brackets and ampersands written as they are, not escaped.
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
  // Only the owner may read or write a report file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = store().GetReport(*id);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["id"], *id);
}

TEST_F(ReportStoreTest, SaveKeepsTheDocumentsOwnIdAndTime) {
  auto id = store().SaveReport({{"id", "mine"}, {"created_at", "2020-01-01T00:00:00Z"}});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "mine");
  EXPECT_EQ((*store().GetReport("mine"))["created_at"], "2020-01-01T00:00:00Z");

  const auto now = std::chrono::system_clock::now();
  // A creation time that is empty or not a string counts as missing and is replaced by the time of
  // saving. The three rounds share the id t, so they also show that saving under an existing id
  // overwrites that report.
  for (json createdAt : {json(""), json(5), json(nullptr)}) {
    auto again = store().SaveReport({{"id", "t"}, {"created_at", createdAt}}, now);
    ASSERT_TRUE(again);
    EXPECT_EQ((*store().GetReport("t"))["created_at"], fmtutil::ISODate(now)) << createdAt;
  }
}

TEST_F(ReportStoreTest, SaveRefusesWhatCannotBeStoredSafely) {
  fs::create_directories(reports());
  // This is exactly where ../victim would land from the reports folder, so its unchanged content
  // shows that the save did not follow the path.
  writeBytes(root.Path() / "limpera" / "victim.json", "{}");
  struct Case {
    const char* name;
    json doc;
    std::string id;
  };
  // Saving refuses an id that looks like a path, where reading cuts it down: storing under a
  // shortened id would put the report under a name its document does not carry. The error repeats
  // the document's id, which is empty for the array since it has none. Infinity has no form in
  // JSON, so that document is refused rather than stored with a changed value.
  const Case cases[] = {
      {"id that climbs out", {{"id", "../victim"}}, "../victim"},
      {"id with a backslash", {{"id", "..\\victim"}}, "..\\victim"},
      {"id that is a dot pair", {{"id", ".."}}, ".."},
      {"not an object", json::array({1, 2}), ""},
      {"infinite number", {{"id", "inf"}, {"x", std::numeric_limits<double>::infinity()}}, "inf"},
  };
  for (const auto& c : cases) {
    auto r = store().SaveReport(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().id, c.id) << c.name;
    EXPECT_FALSE(r.error().message.empty()) << c.name;
  }
  EXPECT_EQ(readBytes(root.Path() / "limpera" / "victim.json"), "{}");
  // An empty folder also means that no temporary file stayed behind.
  EXPECT_TRUE(fs::is_empty(reports()));
}

TEST_F(ReportStoreTest, AFolderThatCannotBeWrittenFailsTheSaveButGivesTheId) {
  // With a file in place of the parent folder, the reports folder can be neither created nor
  // listed.
  writeBytes(root.Path() / "limpera", "a file where the data folder should be");
  auto r = store().SaveReport({{"type", "maintenance"}});
  ASSERT_FALSE(r);
  // The id is made up before the write is tried and comes back with the error, so a caller can
  // still name the report that failed.
  EXPECT_TRUE(r.error().id.starts_with("rep_")) << r.error().id;
  EXPECT_NE(r.error().message.find("reports"), std::string::npos) << r.error().message;
  // Null tells an unusable folder apart from an empty one, which lists as an empty array.
  EXPECT_TRUE(store().ListReports().is_null());
  EXPECT_FALSE(store().GetReport(r.error().id));
}

TEST_F(ReportStoreTest, TwoReportsSavedInTheSameSecondAreBothListedNewestFirst) {
  const auto now = std::chrono::system_clock::now();
  auto first = store().SaveReport({{"title", "first"}}, now);
  auto second = store().SaveReport({{"title", "second"}}, now);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Two saves in a row can get nearly equal file times, and their ids may carry the same second,
  // so the first file is moved five seconds back to make the order certain.
  fs::last_write_time(reports() / (*first + ".json"), fs::file_time_type::clock::now() - std::chrono::seconds(5));
  EXPECT_EQ(listedIds(), (std::vector<std::string>{*second, *first}));
}

TEST_F(ReportStoreTest, ListingSkipsWhatIsNotAReportAndNamesRenamedFiles) {
  // The id inside the document wins over the file name, so this one is listed as rep_a and not as
  // newest. Where the id is missing or empty, as in x.json and oldest.json, the file name without
  // its ending takes its place.
  place("newest.json", R"({"id":"rep_a","title":"A","tables_count":3})", 1);
  place("x.json", R"({"title":"renamed by hand"})", 2);
  place("oldest.json", R"({"id":"","type":"analysis"})", 30);
  // The ending is matched by case, so this valid document is left out.
  place("UPPER.JSON", R"({"id":"upper"})", 3);
  place("notjson.json", "this is not json", 4);
  place("array.json", "[1,2,3]", 5);
  place("empty.json", "", 6);
  place("half.json", R"({"id":"half","title":)", 7);
  place("rep_b.json.tmp.Ab12Cd", R"({"id":"temporary"})", 8);
  place("readme.txt", R"({"id":"txt"})", 9);
  fs::create_directories(reports() / "folder.json");
  // Opening a pipe for reading normally waits until someone writes to it, and nobody does here.
  ASSERT_EQ(::mkfifo((reports() / "pipe.json").c_str(), 0644), 0);  // must not hang the listing
  writeBytes(root.Path() / "outside.json", R"({"id":"outside"})");
  // The target is a valid report, so it stays out of the list only because links are not followed.
  fs::create_symlink(root.Path() / "outside.json", reports() / "link.json");

  auto list = store().ListReports();
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(listedIds(), (std::vector<std::string>{"rep_a", "x", "oldest"}));
  EXPECT_EQ(list[0]["tables_count"], 3);
  EXPECT_EQ(list[1]["title"], "renamed by hand");
  EXPECT_EQ(list[2]["type"], "analysis");
}

TEST_F(ReportStoreTest, AnEmptyOrMissingFolderListsAsAnEmptyList) {
  auto list = store().ListReports();  // creates the folder
  EXPECT_EQ(list, json::array());
  EXPECT_TRUE(fs::is_directory(reports()));
}

TEST_F(ReportStoreTest, ReadingNeverLeavesTheFolder) {
  place("inner.json", R"({"id":"inner"})", 1);
  place("broken.json", R"({"id":)", 1);
  writeBytes(root.Path() / "limpera" / "secret.json", R"({"id":"secret"})");
  writeBytes(root.Path() / "secret.json", R"({"id":"secret"})");
  // The link leads to a readable report outside the folder: if it were followed, the id link would
  // return a document instead of nothing.
  fs::create_symlink(root.Path() / "secret.json", reports() / "link.json");

  struct Case {
    std::string id;
    std::optional<std::string> want;
  };
  // An id is cut to its last element before the lookup, so ../inner finds inner, while ../secret
  // becomes secret, which the folder does not hold. Percent signs are not decoded; %2e%2e/inner
  // works because of its slash alone. The explicit length of 6 keeps the NUL inside the last id.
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
    auto doc = store().GetReport(c.id);
    ASSERT_EQ(doc.has_value(), c.want.has_value()) << c.id;
    if (doc) {
      EXPECT_EQ((*doc)["id"], *c.want) << c.id;
    }
  }
}

TEST_F(ReportStoreTest, DeletingRemovesOnlyTheReportsOwnFile) {
  place("a.json", "{}", 1);
  writeBytes(root.Path() / "limpera" / "keep.json", "{}");
  writeBytes(root.Path() / "keep.json", "{}");
  fs::create_symlink(root.Path() / "keep.json", reports() / "link.json");
  fs::create_directories(reports() / "dir.json");

  EXPECT_TRUE(store().DeleteReport("a"));
  EXPECT_FALSE(fs::exists(reports() / "a.json"));
  EXPECT_TRUE(store().DeleteReport("a"));  // twice: still success
  // The id is cut down to keep, which has no file in the reports folder. As with the second delete
  // of a, nothing to remove counts as success, and both files named keep.json outside stay.
  EXPECT_TRUE(store().DeleteReport("../keep"));
  EXPECT_TRUE(store().DeleteReport("../../keep"));
  EXPECT_TRUE(store().DeleteReport("link"));  // the link goes, its target stays
  // The status of the link itself is asked for, since a plain exists would follow it and report on
  // the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(reports() / "link.json")));
  // False is left for what is not a report to delete: a folder with a matching name, and an id
  // containing a NUL.
  EXPECT_FALSE(store().DeleteReport("dir"));
  EXPECT_FALSE(store().DeleteReport(std::string("a\0", 2)));
  EXPECT_TRUE(fs::exists(root.Path() / "limpera" / "keep.json"));
  EXPECT_TRUE(fs::exists(root.Path() / "keep.json"));
  EXPECT_TRUE(fs::is_directory(reports() / "dir.json"));
}

// Shows each entry, including temporaries that a report listing would skip. Sorted because a
// directory is read in no set order.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A report file nested thousands of levels deep used to crash the whole
// process when opened (the writer recursed until the stack ran out). Too deep
// reads as no report at all; a document within the bound still opens.
TEST_F(ReportStoreTest, DeeplyNestedFilesAreRefusedNotFollowedToTheEnd) {
  // The outer object adds a level of its own, so nested(2) is three objects deep and ends in three
  // closing braces. That is why kMaxJSONDepth - 1 lands exactly on the bound and kMaxJSONDepth is
  // one level over it.
  auto nested = [](std::size_t depth) {
    std::string t = "{\"id\":\"x\",\"n\":";
    for (std::size_t i = 0; i < depth; ++i) t += "{\"a\":";
    t += "1";
    t.append(depth + 1, '}');
    return t;
  };
  place("deep.json", nested(16250), 2);
  place("limit.json", nested(fmtutil::kMaxJSONDepth - 1), 1);
  place("over.json", nested(fmtutil::kMaxJSONDepth), 3);
  EXPECT_FALSE(store().GetReport("deep"));
  EXPECT_FALSE(store().GetReport("over"));
  auto ok = store().GetReport("limit");
  ASSERT_TRUE(ok);
  // Putting the report inside another object adds one more level, so the writer has to accept a
  // document slightly deeper than the deepest report that can be read.
  EXPECT_TRUE(fmtutil::ToIndentedJSON(json{{"ok", true}, {"report", *ok}}).has_value());
  // The listing skips the deep files silently and keeps the rest.
  EXPECT_EQ(store().ListReports().size(), 1u);
}

// A link planted under a report's name is replaced by the new report; the
// file it pointed to is never written through it.
TEST_F(ReportStoreTest, APlantedLinkIsNeverWrittenThrough) {
  fs::create_directories(reports());
  writeBytes(root.Path() / "target", "do not touch");
  fs::create_symlink(root.Path() / "target", reports() / "planted.json");
  // Opening this link for writing would create its missing target, which is why the end of the
  // test checks that the target is still absent.
  fs::create_symlink(root.Path() / "missing-target", reports() / "dangling.json");
  for (const char* id : {"planted", "dangling"}) {
    auto saved = store().SaveReport({{"id", id}, {"title", "t"}});
    ASSERT_TRUE(saved) << saved.error().message;
    const fs::path file = reports() / (std::string(id) + ".json");
    // The status is taken without following links, so a link to a regular file would not pass
    // here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << id;
    EXPECT_EQ((*store().GetReport(id))["title"], "t") << id;
  }
  EXPECT_EQ(readBytes(root.Path() / "target"), "do not touch");
  EXPECT_FALSE(fs::exists(root.Path() / "missing-target"));
}

// A full or read-only reports folder: the save fails with the id and a
// reason, every earlier report stays whole, no temporary is left behind,
// and saving works again once there is room.
TEST_F(ReportStoreTest, AFullOrReadOnlyFolderFailsTheSaveAndKeepsEveryReport) {
  struct Case {
    const char* name;
    bool readOnly;
  } cases[] = {{"full", false}, {"read-only", true}};
  for (const auto& c : cases) {
    TempFolder base;
    testsupport::LimitedFolder folder(base.Path() / "reports", 64 * 1024);
    const ReportStore limited(folder.path());
    auto first = limited.SaveReport({{"id", "earlier"}, {"title", "antes"}});
    ASSERT_TRUE(first) << c.name << ": " << first.error().message;
    const std::string earlier = readBytes(folder.path() / "earlier.json");

    // 200 KiB cannot fit in a folder limited to 64 KiB, so the write runs out of room partway.
    json big = {{"title", "grande"}, {"pad", std::string(200 * 1024, 'x')}};
    if (c.readOnly) {
      // Both helpers return a reason when the machine cannot produce the condition; the test is
      // then skipped instead of passing without having tried it.
      if (auto why = folder.MakeReadOnly()) GTEST_SKIP() << *why;
      // A small document is enough here, so its failure comes from the folder being read-only and
      // not from its size.
      big = {{"title", "pequeno"}};
    } else if (auto why = folder.CannotFill()) {
      GTEST_SKIP() << *why;
    }
    // Replacing an existing report is tried as well as adding one, because a failed replacement
    // must leave the old bytes in place. In the read-only case big has no pad, and asking for it
    // adds a null.
    auto overwrite = limited.SaveReport({{"id", "earlier"}, {"title", "depois"}, {"pad", big["pad"]}});
    auto fresh = limited.SaveReport(big);
    ASSERT_FALSE(overwrite) << c.name;
    ASSERT_FALSE(fresh) << c.name;
    EXPECT_EQ(overwrite.error().id, "earlier") << c.name;
    EXPECT_TRUE(fresh.error().id.starts_with("rep_")) << c.name;
    EXPECT_NE(fresh.error().message.find(folder.path().string()), std::string::npos) << fresh.error().message;

    // The raw folder content is checked because the listing would hide a leftover temporary.
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"earlier.json"}) << c.name;
    EXPECT_EQ(readBytes(folder.path() / "earlier.json"), earlier) << c.name;
    EXPECT_EQ(limited.ListReports().size(), 1u) << c.name;

    folder.MakeWritable();
    // For the full folder this also shows that the failed saves gave their space back.
    EXPECT_TRUE(limited.SaveReport({{"title", "pequeno"}})) << c.name;
  }
}

// A process killed in the middle of writing leaves either the earlier report
// or the new one, whole: never a part. The writer here is a child process
// rewriting one large report over and over until it is killed with SIGKILL.
TEST_F(ReportStoreTest, AKillMidWriteNeverLeavesAPartialReport) {
  fs::create_directories(reports());
  // The two pads differ in every byte, so a file mixed from both writes, or cut short, equals
  // neither.
  const std::string padA(256 << 10, 'a'), padB(256 << 10, 'b');
  // Saved before the first fork, so there is a whole report to read even if a child is killed
  // before finishing its first write.
  ASSERT_TRUE(store().SaveReport({{"id", "big"}, {"pad", padA}}));
  // Different delays make the kill land at different points of the write loop.
  for (const int delayMs : {5, 20, 45, 80}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, so the child never returns into the test framework; only a signal
      // ends it.
      for (int i = 0;; ++i) store().SaveReport({{"id", "big"}, {"pad", i % 2 ? padA : padB}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been waited for, so nothing writes any more when the report is read. Ending by
    // a signal also shows that it had not left the loop by exiting.
    ASSERT_TRUE(WIFSIGNALED(status)) << delayMs;

    auto doc = store().GetReport("big");
    ASSERT_TRUE(doc) << "killed after " << delayMs << " ms: the report no longer reads";
    const std::string pad = (*doc)["pad"].get<std::string>();
    EXPECT_TRUE(pad == padA || pad == padB) << delayMs;
    // Whatever temporary the killed writer left is never taken for a report.
    EXPECT_EQ(store().ListReports().size(), 1u) << delayMs;
  }
}

}  // namespace
}  // namespace limpera::reports
