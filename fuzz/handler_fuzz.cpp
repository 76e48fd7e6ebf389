// The whole front door for one request, in memory and with no database:
// host check, token, body decoding, route table and every route that stays
// inside the process.
//
// Input, in the shape of an HTTP request:
//   METHOD TARGET            (TARGET = path, optionally "?" and a query)
//   Name: value              (any number of header lines)
//                            (an empty line)
//   body bytes
// "@TOKEN@" anywhere in the target or a header value stands for this
// process's access token, so inputs can reach the routes behind it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "check.h"
#include "http/request.h"
#include "session/app_state.h"
#include "api/front_door.h"
#include "api/routes.h"

using limpera::fuzz::Require;
namespace fs = std::filesystem;

namespace {

// Routes that reach outside the process are left out: connect dials any
// address a body names, external/open starts a browser, shutdown arms a
// timer, the update routes go to the network. Everything else is served.
bool staysInProcess(std::string_view path) {
  static constexpr std::string_view kServed[] = {
      "/api/events", "/api/meta",     "/api/disconnect", "/api/state",          "/api/select",
      "/api/activity", "/api/run",    "/api/cancel",     "/api/reports",        "/api/reports/",
      "/api/reports/delete", "/api/analysis/save",
  };
  for (auto p : kServed)
    if (p == path) return true;
  return false;
}

struct Fixture {
  fs::path home;
  std::shared_ptr<limpera::session::AppState> state;
  std::vector<limpera::api::Route> routes;
  limpera::api::FrontDoor handle;
};

Fixture* gFixture = nullptr;

void removeHome() {
  std::error_code ec;
  if (gFixture) fs::remove_all(gFixture->home, ec);
}

std::string withToken(std::string_view s, const std::string& token) {
  std::string out(s);
  for (auto at = out.find("@TOKEN@"); at != std::string::npos; at = out.find("@TOKEN@", at + token.size()))
    out.replace(at, 7, token);
  return out;
}

std::string_view nextLine(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

limpera::http::Request parseRequest(std::string_view input, const std::string& token) {
  limpera::http::Request req;
  std::string_view first = nextLine(input);
  const auto sp = first.find(' ');
  req.method = std::string(first.substr(0, sp));
  const std::string target = withToken(sp == std::string_view::npos ? "" : first.substr(sp + 1), token);
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view query = std::string_view(target).substr(q + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      const auto eq = pair.find('=');
      req.query.emplace(std::string(pair.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
    }
  }
  while (!input.empty()) {
    std::string_view line = nextLine(input);
    if (line.empty()) break;
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.emplace(std::string(line.substr(0, colon)), withToken(value, token));
  }
  req.body.assign(input.substr(0, limpera::http::kMaxKeptBody));
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "limpera-fuzz-XXXXXX").string();
  Require(::mkdtemp(tmpl.data()) != nullptr, "cannot make a temporary folder");
  // Reports and settings go to this folder, never to the real home.
  ::setenv("LOCALAPPDATA", tmpl.c_str(), 1);
  spdlog::set_level(spdlog::level::off);

  auto state = limpera::session::NewAppState(limpera::session::StoresIn(tmpl));
  std::vector<limpera::api::Route> routes;
  for (const auto& r : limpera::api::Routes())
    if (staysInProcess(r.path)) routes.push_back(r);
  gFixture = new Fixture{tmpl, state, std::move(routes), {}};
  gFixture->handle = limpera::api::FrontDoor{state, gFixture->routes};
  std::atexit(removeHome);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto req = parseRequest(std::string_view(reinterpret_cast<const char*>(data), size), gFixture->state->Token());
  // The event stream's body is not run: its subscription ends with the reply.
  const limpera::http::Response res = gFixture->handle(req);

  // Every reply is one the front door documents; a 500 means a route failed
  // on input it should have answered.
  const int s = res.status;
  Require(s == 200 || s == 401 || s == 403 || s == 404 || s == 405, "unexpected status: " + std::to_string(s) + " " + res.body);
  if (res.stream) return 0;
  const auto type = res.headers.find("Content-Type");
  if (type != res.headers.end() && type->second.starts_with("application/json")) {
    const auto parsed = nlohmann::json::parse(res.body, nullptr, false);
    Require(parsed.is_object(), "a JSON reply is not a JSON object: " + res.body);
  }
  return 0;
}
