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
#include "api/read_body.h"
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
      "/api/reports/delete", "/api/analysis/save", "/api/measure",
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

// Keys of POST /api/run that decide whether sessions may be ended: unlike
// the lenient flags, a value that is not true or false is answered 400
// with {"error": "<key> deve ser true ou false."}, never read as false.
constexpr std::string_view kStrictBooleanKeysOfRun[] = {"never_terminate", "terminate_idle_writers"};

// The strict keys the decoded body carries with a value that is not a
// boolean.
std::vector<std::string> nonBooleanStrictKeys(const nlohmann::json& body) {
  std::vector<std::string> out;
  for (auto key : kStrictBooleanKeysOfRun) {
    const auto it = body.find(std::string(key));
    if (it != body.end() && !it->is_boolean()) out.emplace_back(key);
  }
  return out;
}

// The reply's JSON object, or null when it is not one.
nlohmann::json replyObject(const limpera::http::Response& res) {
  auto parsed = nlohmann::json::parse(res.body, nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json();
}

// A 400 of the run route: it names one of the strict keys the body got
// wrong, and no other key.
bool strictKeyRefusal(const nlohmann::json& reply, const std::vector<std::string>& wrong) {
  if (!reply.is_object() || reply.size() != 1 || !reply.contains("error") || !reply["error"].is_string()) return false;
  const auto error = reply["error"].get<std::string>();
  for (const auto& key : wrong)
    if (error == key + " deve ser true ou false.") return true;
  return false;
}

// A refusal a route writes itself with a status of its own (the measure
// route): {"ok": false, "error": text}, unlike the front door's replies,
// which carry no "ok".
bool routeRefusal(const nlohmann::json& reply) {
  return reply.is_object() && reply.value("ok", true) == false && reply.contains("error") && reply["error"].is_string();
}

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

  // Every reply is one the front door or the route documents; a 500 from
  // the front door means a route failed on input it should have answered.
  const int s = res.status;
  const std::string what = std::to_string(s) + " " + res.body;
  const bool twoHosts = req.headers.count("Host") > 1;
  const bool compressed = req.headers.contains("Content-Encoding");
  const bool toRun = req.method == "POST" && req.path == "/api/run";
  const bool toMeasure = req.method == "POST" && req.path == "/api/measure";
  const auto wrongStrict = toRun ? nonBooleanStrictKeys(limpera::api::ReadBody(req)) : std::vector<std::string>{};
  const nlohmann::json reply = res.stream ? nlohmann::json() : replyObject(res);
  switch (s) {
    case 200:
      // The run route refuses a strict key it cannot read before anything
      // else; a compressed body never reaches a route.
      if (!wrongStrict.empty()) Require(false, "the run route took " + wrongStrict.front() + " that is not a boolean: " + what);
      Require(!compressed, "a compressed body reached its route: " + what);
      break;
    case 401:
    case 403:
    case 404:
    case 405:
      break;
    case 400:
      Require(twoHosts || strictKeyRefusal(reply, wrongStrict) || (toMeasure && routeRefusal(reply)),
              "a 400 nothing explains: " + what);
      break;
    case 415:
      Require(compressed, "415 without a Content-Encoding: " + what);
      break;
    case 409:
    case 500:
    case 502:
      Require(toMeasure && routeRefusal(reply), "unexpected status: " + what);
      break;
    default:
      Require(false, "unexpected status: " + what);
  }
  if (twoHosts) Require(s == 400, "two Host headers were not refused: " + what);
  if (res.stream) return 0;
  const auto type = res.headers.find("Content-Type");
  if (type != res.headers.end() && type->second.starts_with("application/json")) {
    const auto parsed = nlohmann::json::parse(res.body, nullptr, false);
    Require(parsed.is_object(), "a JSON reply is not a JSON object: " + res.body);
  }
  return 0;
}
