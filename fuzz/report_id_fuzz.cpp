// Report ids as they arrive from a request ("/api/reports/<id>", the body of
// "/api/reports/delete", a document's own "id"): whatever the id, reads,
// writes and deletes stay inside the reports folder.
//
// Fixture, made once in a fresh temporary folder:
//   base/outside.json      a document that must never be read or deleted
//   base/reports/keep.json a document that may be read, and is put back if deleted
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "reports/report_id.h"
#include "reports/report_store.h"

using limpera::fuzz::Require;
namespace fs = std::filesystem;

namespace {

fs::path gBase;

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void removeBase() {
  std::error_code ec;
  fs::remove_all(gBase, ec);
}

std::size_t entriesIn(const fs::path& folder) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "limpera-fuzz-XXXXXX").string();
  Require(::mkdtemp(tmpl.data()) != nullptr, "cannot make a temporary folder");
  gBase = tmpl;
  fs::create_directory(gBase / "reports");
  WriteFile(gBase / "outside.json", R"({"id":"outside"})");
  WriteFile(gBase / "reports" / "keep.json", R"({"id":"keep"})");
  std::atexit(removeBase);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  const limpera::reports::ReportStore store(gBase / "reports");

  const std::string reduced = limpera::reports::ReduceReportId(id);
  Require(!reduced.empty(), "a reduced id is empty");
  Require(reduced.find_first_of("/\\") == std::string::npos, "a reduced id still holds a separator");
  if (limpera::reports::IsStorableReportId(id)) Require(reduced == id, "a storable id is changed by reducing it");

  if (auto doc = store.GetReport(id)) {
    Require(doc->value("id", "") != "outside", "a document outside the reports folder was read");
  }

  nlohmann::json doc = {{"id", std::string(id)}, {"kind", "fuzz"}};
  if (auto saved = store.SaveReport(doc)) {
    Require(limpera::reports::IsStorableReportId(*saved), "a document was saved under an id that names a path");
    Require(fs::exists(gBase / "reports" / (*saved + ".json")), "a saved document is not in the reports folder");
    Require(store.DeleteReport(*saved), "a saved document could not be deleted");
  }

  (void)store.DeleteReport(id);
  Require(fs::exists(gBase / "outside.json"), "a file outside the reports folder was deleted");
  Require(entriesIn(gBase) == 2, "something was written beside the reports folder");
  if (!fs::exists(gBase / "reports" / "keep.json")) WriteFile(gBase / "reports" / "keep.json", R"({"id":"keep"})");
  Require(entriesIn(gBase / "reports") == 1, "a file was left in the reports folder");
  return 0;
}
