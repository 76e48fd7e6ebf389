// The host check: the first gate of every request, static files included.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "api/host_check.h"

using limpera::fuzz::Require;

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string uppered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// An accepted header names this machine and nothing else: the whole value
// is a loopback name, bare or in brackets, or one followed by ":" and a
// port part. Brackets around an IPv4 name ("[127.0.0.1]:80") are not
// proper syntax, but they still name this machine.
bool namesLoopback(std::string_view header) {
  const std::string h = lowered(header);
  for (std::string_view name : {"127.0.0.1", "localhost", "::1"}) {
    const std::string bracketed = "[" + std::string(name) + "]";
    if (h == name || h == bracketed) return true;
    if (h.starts_with(std::string(name) + ":") && name != "::1") return true;
    if (h.starts_with(bracketed + ":")) return true;
  }
  // The window's own content host is this machine too, bare or bracketed.
  const std::string shell(limpera::api::kShellContentHost);
  return !shell.empty() && (h.starts_with(shell) || h == "[" + shell + "]" || h.starts_with("[" + shell + "]:"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const bool ok = limpera::api::AllowedHost(header);
  if (ok) Require(namesLoopback(header), "a Host header naming another machine was accepted");
  Require(limpera::api::AllowedHost(uppered(header)) == ok, "the host check depends on letter case");
  Require(limpera::api::AllowedHost(lowered(header)) == ok, "the host check depends on letter case");
  // A bare name keeps its answer when a port is added to it.
  if (header.find_first_of(":[]") == std::string_view::npos) {
    Require(limpera::api::AllowedHost(std::string(header) + ":8080") == ok, "adding a port changed the answer");
  }
  // So does a name in brackets, as a browser writes an IPv6 literal.
  if (header.size() >= 2 && header.front() == '[' && header.back() == ']' &&
      header.find(']') == header.size() - 1) {
    Require(limpera::api::AllowedHost(std::string(header) + ":8080") == ok, "adding a port changed the answer");
  }
  return 0;
}
