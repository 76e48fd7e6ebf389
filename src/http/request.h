#pragma once
// A request as the program's handler sees it, whatever carried it (the
// loopback HTTP server, the window shell, a test).
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace limpera::http {

// Orders header names without regard to ASCII case, so lookups by any
// spelling ("x-auth-token", "X-Auth-Token") find the same entries.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Query = std::multimap<std::string, std::string, std::less<>>;

// The most body bytes a transport keeps: one more than the largest body
// the handler decodes, so an over-long body is recognisable as such.
inline constexpr std::size_t kMaxKeptBody = 1'000'001;

struct Request {
  std::string method;  // "GET", "POST", … as sent
  std::string path;    // percent-decoded once, without the query string
  Query query;         // decoded names and values, in order of appearance
  Headers headers;
  // At most kMaxKeptBody bytes of the body. A transport that received more
  // keeps the first kMaxKeptBody bytes, so size() > 1,000,000 means "too big".
  std::string body;
  // True only when the request came through a channel that no other
  // process can reach (the native window's custom scheme). Such a request
  // is given the page with its token without showing the token first; the
  // loopback server never sets it.
  bool privateChannel = false;

  // First value of a header, or empty when absent.
  std::string_view Header(std::string_view name) const;
  // First value of a query parameter, or empty when absent.
  std::string_view QueryValue(std::string_view name) const;
};

}  // namespace limpera::http
