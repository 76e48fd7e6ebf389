/*
 * Checks that a text is an absolute http or https address with a host, then passes it to the
 * platform's opener. ExternalURL narrows a view step by step, from scheme to authority to host to
 * port, and gives up at the first part that does not fit. The route handler then picks one of two
 * ways of opening, depending on whether the address contains the session token.
 */
#include "api/external.h"

#include <cctype>
#include <cstdlib>

#include "api/reply.h"
#include "http/body.h"
#include "platform/open_url.h"

namespace limpera::api {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can be.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<std::string> ExternalURL(std::string_view raw) {
  const std::string_view url = trim(raw);
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return std::nullopt;
  // Control characters and blanks inside an address are never valid and
  // could confuse the opener.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    // A closing bracket at position 1 means "[]", an empty literal, which counts as no host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = host.substr(close + 1);
    if (!host.empty() && host.front() != ':') return std::nullopt;
  } else {
    const auto portAt = host.find(':');
    if ((portAt == std::string_view::npos ? host : host.substr(0, portAt)).empty()) return std::nullopt;
    // From here on host holds only the port part: "localhost:80" leaves ":80".
    if (portAt != std::string_view::npos) host = host.substr(portAt);
    else host = {};
  }
  // What is left is ":port" or nothing.
  if (!host.empty()) {
    for (char c : host.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(url);
}

nlohmann::json ApiExternalOpen(session::AppState& state, const RouteContext& ctx) {
  auto url = ExternalURL(http::BodyStr(ctx.body, "url", ""));
  if (!url) return Refusal("URL externa inválida.");
  // An address carrying our token (our own page) must not be shown on a
  // command line other users can read.
  const bool secret = url->find(state.Token()) != std::string::npos;
  const bool ok = secret ? platform::OpenURLPrivately(*url, platform::PrivatePageDir()) : platform::OpenURL(*url);
  return {{"ok", ok}};
}

}  // namespace limpera::api
