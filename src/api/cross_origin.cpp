#include "api/cross_origin.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace limpera::api {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "host" and "host:80" are the same http authority.
std::string withDefaultPort(std::string authority) {
  const bool bracketed = !authority.empty() && authority.front() == '[';
  const auto lastColon = authority.rfind(':');
  const auto close = authority.rfind(']');
  const bool hasPort = bracketed ? (close != std::string::npos && lastColon != std::string::npos && lastColon > close)
                                 : (lastColon != std::string::npos && authority.find(':') == lastColon);
  if (!hasPort) authority += ":80";
  return authority;
}

}  // namespace

bool FromAnotherOrigin(const http::Request& req) {
  // Only the program's own page can send on the window's private channel,
  // whatever origin its web view reports for the custom scheme ("null" in
  // some engines).
  if (req.privateChannel) return false;
  if (req.headers.contains("Sec-Fetch-Site")) {
    const std::string site = lowered(req.Header("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") return true;
  }
  if (!req.headers.contains("Origin")) return false;
  const std::string origin = lowered(req.Header("Origin"));
  const auto sep = origin.find("://");
  if (sep == std::string::npos) return true;  // "null" and anything unreadable
  if (origin.substr(0, sep) != "http") return true;
  const std::string authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) return true;
  return withDefaultPort(authority) != withDefaultPort(lowered(req.Header("Host")));
}

}  // namespace limpera::api
