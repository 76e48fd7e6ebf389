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
#include "support/limpera_process.h"
#include "support/database_suite.h"
#include "support/pg_fixture.h"

namespace limpera::sessiontest {

using nlohmann::json;

// Requests through the real front door (host and token checks, body
// decoding, routing) without a transport.
struct Api {
  std::shared_ptr<session::AppState> state = session::NewAppState();

  http::Response Raw(const std::string& method, const std::string& path, const std::string& body = "") const {
    http::Request r;
    r.method = method;
    r.path = path;
    r.headers.emplace("Host", "127.0.0.1");
    r.headers.emplace("X-Auth-Token", state->Token());
    r.body = body;
    return api::FrontDoor{state}(r);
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

// LOCALAPPDATA points at a private folder for the test's life, so saved
// settings of one test never leak into another or into the user's home.
class DataFolder {
 public:
  DataFolder() : dir_(testsupport::MakeTempDir("limpera-session")) {
    if (const char* old = ::getenv("LOCALAPPDATA")) old_ = old;
    ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
  }
  ~DataFolder() {
    if (old_) ::setenv("LOCALAPPDATA", old_->c_str(), 1);
    else ::unsetenv("LOCALAPPDATA");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
  std::filesystem::path SettingsFile() const { return dir_ / "limpera" / ".limpera-conf"; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

// One fresh database on the TLS cluster per suite; a private data folder
// and a fresh session per test.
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

  DataFolder data;
  Api api;
};

}  // namespace limpera::sessiontest
