#include "reports/report_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace limpera::reports {

std::expected<std::string, std::string> TokenHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected("gerador aleatório indisponível: " + std::string(std::strerror(errno)));
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string ReportIdAt(std::chrono::system_clock::time_point when, std::string_view token) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "rep_%Y%m%d_%H%M%S_", &local);
  return std::string(buf) + std::string(token);
}

std::expected<std::string, std::string> NewReportId() {
  auto token = TokenHex(3);
  if (!token) return std::unexpected(token.error());
  return ReportIdAt(std::chrono::system_clock::now(), *token);
}

std::string ReduceReportId(std::string_view id) {
  const auto cut = id.find_last_of("/\\");
  if (cut != std::string_view::npos) id.remove_prefix(cut + 1);
  return id.empty() ? std::string(".") : std::string(id);
}

bool IsStorableReportId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace limpera::reports
