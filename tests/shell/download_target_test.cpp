// Which navigations become downloads, and the names they are saved under.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "shell/gtk/download_target.h"

namespace limpera::shell {
namespace {

TEST(DownloadTarget, OnlyACsvDataAddressIsAnExport) {
  struct Case {
    const char* uri;
    bool is;
  };
  // Scheme and type are matched without regard to case. The type must end at ";" or ",", and a
  // comma must follow somewhere, since it separates the header from the data.
  const std::vector<Case> cases = {
      {"data:text/csv;charset=utf-8,%EF%BB%BFa%2Cb", true},
      {"data:text/csv,a", true},
      {"DATA:Text/CSV;base64,YQ==", true},
      {"data:text/csvx,a", false},          // another type that starts alike
      {"data:text/csv", false},             // no data at all
      {"data:text/html,<b>x</b>", false},
      {"data:text/plain;x=text/csv,a", false},
      {"file:///tmp/a.csv", false},
      {"limpera://limpera.invalid/a.csv", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPageExport(c.uri), c.is) << c.uri;
}

TEST(DownloadTarget, SuggestedNamesBecomePlainVisibleFileNames) {
  struct Case {
    const char* suggested;
    std::string want;
  };
  // Only the part after the last slash or backslash is kept, control characters are dropped, and
  // leading dots and spaces are removed: "../../.bashrc" becomes ".bashrc", then "bashrc". If
  // nothing remains, or the text is null or not UTF-8, the fixed name is used.
  const std::vector<Case> cases = {
      {"rep_20250101_101010_c0ffee.csv", "rep_20250101_101010_c0ffee.csv"},
      {"relatório de manutenção.csv", "relatório de manutenção.csv"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\x.csv", "x.csv"},
      {"a\nb\tc\x7f.csv", "abc.csv"},
      {" . .oculto.csv", "oculto.csv"},
      {"..", "limpera-download"},
      {"dir/", "limpera-download"},
      {"", "limpera-download"},
      {nullptr, "limpera-download"},
      {"\xff\xfe.csv", "limpera-download"},  // not UTF-8
  };
  // Streaming a null char pointer is undefined, hence the substitute text.
  for (const auto& c : cases) EXPECT_EQ(SafeFileName(c.suggested), c.want) << (c.suggested ? c.suggested : "(null)");
}

TEST(DownloadTarget, ATakenNameIsNeverReused) {
  // The process id keeps test runs at the same time apart; the folder is cleared first in case an
  // earlier process had the same id.
  const auto dir = std::filesystem::temp_directory_path() / ("limpera-free-path-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
  touch("r.csv");
  touch("r (1).csv");
  touch("LEIAME");
  // A link to nothing is taken too: writing there would create its target.
  std::filesystem::create_symlink(dir / "nowhere", dir / "link.csv");

  struct Case {
    std::string name;
    std::string want;
  };
  // "r.csv" and "r (1).csv" exist, so the next free number is 2. Without an extension the number
  // goes at the end.
  const std::vector<Case> cases = {
      {"novo.csv", "novo.csv"},
      {"r.csv", "r (2).csv"},
      {"LEIAME", "LEIAME (1)"},
      {"link.csv", "link (1).csv"},
      {"a.b.csv", "a.b.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(FreePath(dir.string(), c.name), (dir / c.want).string()) << c.name;
  // FreePath only picks a name and creates nothing, so "a.b.csv" was still free until now. The
  // number then goes before the last extension only.
  touch("a.b.csv");
  EXPECT_EQ(FreePath(dir.string(), "a.b.csv"), (dir / "a.b (1).csv").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace limpera::shell
