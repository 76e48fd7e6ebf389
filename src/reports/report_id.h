#pragma once
// Report ids: how a new one is made and which ones name a file in the
// reports folder.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace limpera::reports {

// 2n lower-case hexadecimal digits (high half first) of n bytes from the
// operating system's secure random source. Fails only when that source does.
std::expected<std::string, std::string> TokenHex(std::size_t n);

// "rep_" + local date YYYYMMDD + "_" + local time HHMMSS + "_" + token,
// e.g. rep_20260307_140509_9f03c2.
std::string ReportIdAt(std::chrono::system_clock::time_point when, std::string_view token);

// ReportIdAt(now, TokenHex(3)).
std::expected<std::string, std::string> NewReportId();

// The last path element of a requested id: everything up to the last "/" or
// "\" is dropped, an empty result becomes ".". The file looked up is that
// name + ".json" directly inside the reports folder.
std::string ReduceReportId(std::string_view id);

// Whether a document's own "id" may name its file: non-empty, no "/", "\"
// or NUL, and not "." or "..".
bool IsStorableReportId(std::string_view id);

}  // namespace limpera::reports
