#include "api/cross_origin.h"

#include <string>

#include "fmtutil/trim.h"

namespace limpera::api {
namespace {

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
    const std::string site = fmtutil::AsciiLower(req.Header("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") return true;
  }
  if (!req.headers.contains("Origin")) return false;
  const std::string origin = fmtutil::AsciiLower(req.Header("Origin"));
  const auto sep = origin.find("://");
  if (sep == std::string::npos) return true;  // "null" and anything unreadable
  if (origin.substr(0, sep) != "http") return true;
  const std::string authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) return true;
  return withDefaultPort(authority) != withDefaultPort(fmtutil::AsciiLower(req.Header("Host")));
}

}  // namespace limpera::api
