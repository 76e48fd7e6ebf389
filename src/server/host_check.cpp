#include "server/host_check.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace limpera::server {
namespace {

// The host part of "host:port" / "[v6]:port". A value that is not of that
// shape (no port, an unbracketed IPv6 literal, junk) is used whole.
std::string_view hostPart(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':' &&
        h.find(']', close + 1) == std::string_view::npos && h.find('[', 1) == std::string_view::npos)
      return h.substr(1, close - 1);
    return h;
  }
  const auto colon = h.find(':');
  if (colon == std::string_view::npos || h.find(':', colon + 1) != std::string_view::npos) return h;
  if (h.find_first_of("[]") != std::string_view::npos) return h;
  return h.substr(0, colon);
}

}  // namespace

bool allowedHost(std::string_view hostHeader) {
  std::string host(hostPart(hostHeader));
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return true;
  return !kShellContentHost.empty() && host == kShellContentHost;
}

}  // namespace limpera::server
