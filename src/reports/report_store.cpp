/*
 * Keeps reports as JSON files in one folder, which is the only state: nothing is cached, so each
 * call works on what the disk holds at that moment. Saving completes and checks the document
 * before it touches the folder. Listing and reading share one path that turns a missing,
 * unreadable or outside file into no result. Reading and deleting reduce the requested id to a
 * file name in the same way.
 */
#include "reports/report_store.h"

#include <algorithm>
#include <vector>

#include "fmtutil/fmtutil.h"
#include "fmtutil/json_read.h"
#include "fmtutil/json_text.h"
#include "platform/files.h"
#include "reports/report_id.h"
#include "reports/report_summary.h"

namespace limpera::reports {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kExt = ".json";

// A name (already reduced to one path element) resolves inside the folder
// only if its canonical form does; this refuses a link that points out.
bool resolvesInside(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  // Both paths are resolved, because the folder itself may be reached through a link and would
  // then never equal the file's real parent. A missing file fails here too, and so reads as no
  // document.
  const fs::path realFolder = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path realFile = fs::canonical(file, ec);
  if (ec) return false;
  return realFile.parent_path() == realFolder;
}

std::optional<json> readDocument(const fs::path& folder, const std::string& name) {
  // Checked first because the system's file calls end a name at its first NUL and would look up a
  // shorter one.
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const fs::path file = folder / name;
  if (!resolvesInside(folder, file)) return std::nullopt;
  auto bytes = platform::ReadWholeFile(file);
  if (!bytes) return std::nullopt;
  auto doc = fmtutil::ParseJSONObject(*bytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// One readable report while the list is being sorted. The stem breaks ties in time and is later
// passed to ReportSummary as the fallback id.
struct Listed {
  fs::file_time_type mtime;
  std::string stem;
  json doc;
};

}  // namespace

ReportStore::ReportStore(fs::path folder) : folder_(std::move(folder)) {}

std::expected<std::string, SaveReportError> ReportStore::SaveReport(json document,
                                                                    std::chrono::system_clock::time_point now) const {
  if (!document.is_object()) return std::unexpected(SaveReportError{"", "o relatório não é um objeto JSON"});
  // Indexing by key throws on an array or a number, hence the object check above. On an object it
  // adds a missing "id" as null.
  std::string id = fmtutil::StrOr(document["id"], "");
  if (id.empty()) {
    auto fresh = NewReportId();
    if (!fresh) return std::unexpected(SaveReportError{"", fresh.error()});
    id = *fresh;
  } else if (!IsStorableReportId(id)) {
    return std::unexpected(SaveReportError{id, "id de relatório inválido"});
  }
  // Written back so that the stored document and its file name carry the same id.
  document["id"] = id;
  if (fmtutil::ToStr(document["created_at"]).empty()) document["created_at"] = fmtutil::ISODate(now);

  // Turned into text before the folder is touched, so a refused document leaves nothing on disk.
  auto text = fmtutil::ToIndentedJSON(document);
  if (!text) return std::unexpected(SaveReportError{id, "o relatório contém um número que não é finito"});
  platform::EnsurePrivateFolder(folder_);
  if (auto written = platform::ReplaceFileAtomically(folder_ / (id + std::string(kExt)), *text, platform::FileAccess::OwnerOnly); !written) {
    return std::unexpected(SaveReportError{id, written.error()});
  }
  return id;
}

json ReportStore::ListReports() const {
  platform::EnsurePrivateFolder(folder_);
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  // Null tells a folder that cannot be listed from an empty one, which gives an empty array.
  if (ec) return nullptr;
  std::vector<Listed> found;
  // An error while moving to the next entry ends the loop, and the reports found so far are still
  // returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // A file named just `.json` has no stem to serve as an id and is skipped too.
    if (name.size() <= kExt.size() || !name.ends_with(kExt)) continue;
    std::error_code entryEc;
    // A file that vanishes or cannot be queried during the listing is passed over, and the rest is
    // still read.
    if (it->is_directory(entryEc) || entryEc) continue;
    const auto mtime = it->last_write_time(entryEc);
    if (entryEc) continue;
    auto doc = readDocument(folder_, name);
    if (!doc) continue;
    found.push_back({mtime, name.substr(0, name.size() - kExt.size()), std::move(*doc)});
  }
  // Files written within one clock tick fall back to the id, whose time stamp
  // part orders them too.
  std::sort(found.begin(), found.end(), [](const Listed& a, const Listed& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.stem > b.stem;
  });
  json out = json::array();
  for (const auto& l : found) out.push_back(ReportSummary(l.doc, l.stem));
  return out;
}

std::optional<json> ReportStore::GetReport(std::string_view id) const {
  platform::EnsurePrivateFolder(folder_);
  return readDocument(folder_, ReduceReportId(id) + std::string(kExt));
}

bool ReportStore::DeleteReport(std::string_view id) const {
  platform::EnsurePrivateFolder(folder_);
  const std::string name = ReduceReportId(id) + std::string(kExt);
  if (name.find('\0') != std::string::npos) return false;
  // Unlike reading, this needs no resolvesInside check: it acts on the name, not on what a link
  // points to.
  return platform::RemoveFileName(folder_ / name);
}

}  // namespace limpera::reports
