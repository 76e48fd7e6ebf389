#pragma once
// The reports folder: one JSON document per file "<id>.json". Every
// operation works on whole files and takes no lock; a document is written to
// a temporary name and renamed into place, so a concurrent list or read sees
// the earlier state or the whole new file. No operation ever touches a file
// outside the folder.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace limpera::reports {

// Told to the user (run summary, analysis save) when a report could not be
// written: no file exists under its id.
inline constexpr const char* kReportNotSaved = "Falha ao salvar relatório.";

struct SaveReportError {
  std::string id;       // the id the document was given (no file exists under it)
  std::string message;  // why: "<path>: <system error>", or a document problem
};

class ReportStore {
 public:
  // `folder` is made (0700, see platform::EnsurePrivateFolder) by every
  // operation when missing.
  explicit ReportStore(std::filesystem::path folder);

  // Gives the document its id (its own non-empty "id" text, else a new
  // rep_… id) and, when "created_at" is missing, not text or empty,
  // ISODate(now); writes it indented by two blanks, keys sorted, no final
  // newline, permissions 0600 (reports name the user's databases and tables).
  // The file is written whole to a temporary and renamed into place, so a
  // crash or a full disk leaves the earlier state, never a part. A link
  // planted under the report's name is replaced, never followed. Never logs. The error carries the id all the
  // same: the caller (a maintenance run) goes on and simply has no report to
  // link. Documents that are not objects, whose own id could name a path
  // (IsStorableReportId), or that hold a non-finite number are refused.
  std::expected<std::string, SaveReportError> SaveReport(
      nlohmann::json document, std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // One summary (ReportSummary) per "*.json" file that is not a folder and
  // holds a JSON object, newest modification time first; anything else is
  // skipped silently. Null when the folder cannot be listed.
  nlohmann::json ListReports() const;

  // The document stored under ReduceReportId(id), if it is a JSON object
  // nested at most fmtutil::kMaxJSONDepth deep.
  std::optional<nlohmann::json> GetReport(std::string_view id) const;

  // Removes the file of ReduceReportId(id); a link is removed itself, never
  // what it points to. True when it is gone (also when it never existed);
  // false when removing fails (or the id holds a NUL).
  bool DeleteReport(std::string_view id) const;

  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace limpera::reports
