/*
 * Makes report ids from a local time stamp and a random token, and guards the ids that are turned
 * into file names. A requested id is cut down to its last path element, while an id found in a
 * document is only accepted or refused, never altered.
 */
#include "reports/report_id.h"

#include <ctime>
#include <span>
#include <vector>

#include "platform/local_time.h"
#include "platform/random.h"

namespace limpera::reports {

std::expected<std::string, std::string> TokenHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (auto filled = platform::FillRandom(std::as_writable_bytes(std::span(bytes))); !filled)
    return std::unexpected(filled.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // 0x9f gives `9`, then `f`.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string ReportIdAt(std::chrono::system_clock::time_point when, std::string_view token) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  // A time that cannot be converted falls back to default fields, because this function has no way
  // to report an error.
  const std::tm local = platform::ToLocalTime(t).value_or(platform::LocalTime{}).fields;
  char buf[32];
  std::strftime(buf, sizeof buf, "rep_%Y%m%d_%H%M%S_", &local);
  return std::string(buf) + std::string(token);
}

std::expected<std::string, std::string> NewReportId() {
  // Three bytes give six digits, or 16,777,216 values, to tell apart ids made within the same
  // second.
  auto token = TokenHex(3);
  if (!token) return std::unexpected(token.error());
  return ReportIdAt(std::chrono::system_clock::now(), *token);
}

std::string ReduceReportId(std::string_view id) {
  // `a/b\c` becomes `c`; `a/` leaves nothing and becomes `.`.
  const auto cut = id.find_last_of("/\\");
  if (cut != std::string_view::npos) id.remove_prefix(cut + 1);
  return id.empty() ? std::string(".") : std::string(id);
}

bool IsStorableReportId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set; without it the view would end before the NUL.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace limpera::reports
