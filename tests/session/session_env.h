#pragma once
// Shared by the session suites: the in-process handler with a fresh
// session, a private data folder per test, one database per suite.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/front_door.h"
#include "run/run_owner.h"
#include "support/data_folder.h"
#include "support/limpera_process.h"
#include "support/database_suite.h"
#include "support/pg_fixture.h"

namespace limpera::sessiontest {

using nlohmann::json;

// Requests through the real front door (host and token checks, body
// decoding, routing) without a transport.
// The session's stores live in a private folder, removed with the last Api
// that uses it, so saved settings of one test never leak into another or
// into the user's home.
struct Api {
  Api() : Api(std::make_shared<testsupport::DataFolder>()) {}
  // Another session over the same folder: what a new start of the program
  // finds.
  explicit Api(std::shared_ptr<testsupport::DataFolder> folder)
      : data(std::move(folder)), state(session::NewAppState(session::StoresIn(data->Path()))) {}

  std::shared_ptr<testsupport::DataFolder> data;
  std::shared_ptr<session::AppState> state;
  // Where the runs it starts run, as the run mode's owner; ends them with the last copy.
  std::shared_ptr<run::RunOwner> runs = std::make_shared<run::RunOwner>();

  http::Response Raw(const std::string& method, const std::string& path, const std::string& body = "") const {
    http::Request r;
    r.method = method;
    r.path = path;
    r.headers.emplace("Host", "127.0.0.1");
    r.headers.emplace("X-Auth-Token", state->Token());
    r.body = body;
    return api::FrontDoor{state, api::Routes(), runs.get()}(r);
  }
  // The decoded reply; fails the test unless it is status 200 with JSON.
  json Call(const std::string& method, const std::string& path, const json& body = json::object()) const {
    auto res = Raw(method, path, method == "POST" ? body.dump() : "");
    EXPECT_EQ(res.status, 200) << path << ": " << res.body;
    auto j = json::parse(res.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << res.body;
    return j;
  }
  json Post(const std::string& path, const json& body = json::object()) const { return Call("POST", path, body); }
  json Get(const std::string& path) const { return Call("GET", path); }
  std::string StateText() const { return Raw("GET", "/api/state").body; }
};

inline json LoginBody(const testsupport::PgServer& s, json extra = json::object()) {
  json b = {{"host", s.host}, {"port", s.port}, {"user", s.user}, {"password", s.password}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

// One fresh database on the TLS cluster per suite; a fresh session with a
// private data folder per test.
class SessionSuite : public testsupport::DatabaseSuite<"limpera_session"> {
 protected:
  const testsupport::PgServer& server() const { return database()->server(); }

  // Connects the session and selects the suite's database.
  void ConnectAndSelect(json selectBody = json::object()) {
    auto c = api.Post("/api/connect", LoginBody(server()));
    ASSERT_EQ(c["ok"], true) << c.dump();
    selectBody["dbname"] = database()->name();
    auto s = api.Post("/api/select", selectBody);
    ASSERT_EQ(s["ok"], true) << s.dump();
  }

  std::filesystem::path SettingsFile() const { return api.data->Path() / settings::kSettingsFileName; }

  Api api;
};

}  // namespace limpera::sessiontest
