#include "api/host_check.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "fmtutil/trim.h"

namespace limpera::api {
namespace {

bool isPort(std::string_view p) {
  return !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The host of "host", "host:port", "[v6]" or "[v6]:port". A value of any
// other shape — a port that is not digits, user information, a path, a
// second colon outside brackets — has no host: the header is refused.
std::optional<std::string_view> hostPart(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view host = h.substr(1, close - 1);
    // What a browser sends for port 80: the literal in brackets, no port.
    if (close + 1 == h.size()) return host;
    if (h[close + 1] != ':' || !isPort(h.substr(close + 2))) return std::nullopt;
    return host;
  }
  const auto colon = h.find(':');
  if (colon == std::string_view::npos) return h;
  // A bare IPv6 literal ("::1") is taken whole, as it stands.
  if (h.find(':', colon + 1) != std::string_view::npos) return h;
  if (!isPort(h.substr(colon + 1))) return std::nullopt;
  return h.substr(0, colon);
}

}  // namespace

bool AllowedHost(std::string_view hostHeader) {
  const auto part = hostPart(hostHeader);
  if (!part) return false;
  const std::string host = fmtutil::AsciiLower(*part);
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return true;
  return !kShellContentHost.empty() && host == kShellContentHost;
}

}  // namespace limpera::api
