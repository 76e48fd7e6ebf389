// Route matching and the second percent-decoding of a path segment (the
// report id of "/api/reports/<id>").
//
// Input: the method, a newline, the path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "http/path.h"
#include "api/routes.h"

using limpera::fuzz::Require;

namespace {

// Spells every byte as an escape, even those that need none, so decoding the result exercises the
// escape path throughout: "a/" becomes "%61%2F".
std::string escapeAll(std::string_view s) {
  std::string out;
  char buf[4];
  // The unsigned type matters: a negative char would be widened to eight hex digits and cut short
  // by the buffer.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

void checkRoute(std::string_view method, std::string_view path) {
  const auto routes = limpera::api::Routes();
  // Starts non-empty so that a lookup which forgets to clear it on a miss or an exact match is
  // caught.
  std::string_view rest = "stale";
  const auto* route = limpera::api::FindRoute(routes, method, path, rest);
  if (!route) {
    Require(rest.empty(), "no route matched but rest was left set");
    for (const auto& r : routes) {
      // The prefix flag is not consulted, so a prefix route whose own path equals the whole
      // request path counts as missed too.
      Require(!(r.method == method && r.path == path), "an exact route was missed");
    }
    return;
  }
  Require(route->method == method, "a route matched another method");
  if (!route->prefix) {
    Require(route->path == path, "an exact route matched another path");
    Require(rest.empty(), "an exact route left a rest");
    return;
  }
  Require(path.starts_with(route->path), "a prefix route matched a path outside it");
  Require(rest == path.substr(route->path.size()), "rest is not the path after the prefix");
  // Exact routes take precedence: "/api/reports/delete" also begins with "/api/reports/", and must
  // not be taken for a report id when both serve the same method.
  for (const auto& r : routes) {
    Require(r.prefix || !(r.method == method && r.path == path), "a prefix route won over an exact one");
  }
}

void checkUnescape(std::string_view segment) {
  const auto decoded = limpera::http::UnescapePathSegment(segment);
  if (segment.find('%') == std::string_view::npos) {
    Require(decoded && *decoded == segment, "a segment without escapes changed");
  }
  if (!decoded) return;
  Require(decoded->size() <= segment.size(), "decoding made a segment longer");
  // Decoded bytes are compared, not spellings, since "a%2f" comes back from escapeAll as "%61%2F".
  const auto again = limpera::http::UnescapePathSegment(escapeAll(*decoded));
  Require(again && *again == *decoded, "escaping and decoding again changed the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view method = nl == std::string_view::npos ? std::string_view("GET") : input.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? input : input.substr(nl + 1);
  checkRoute(method, path);
  checkUnescape(path);
  return 0;
}
