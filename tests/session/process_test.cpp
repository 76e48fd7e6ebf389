// The session endpoints through the real executable over loopback HTTP.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "session_env.h"
#include "support/http_client.h"

namespace limpera::sessiontest {
namespace {

// Starts the real program as a child process and drives the session endpoints over loopback HTTP,
// with the process's own token in a header. That brings the data folder, the log output and the
// saved connection into the test beside the replies. The first test follows one session from login
// to logout and looks for the password in the places it could leak to; the second starts a new
// process for each prepared state of the data folder.
class Executable : public SessionSuite {};

TEST_F(Executable, ConnectSaveSelectStateActivityDisconnect) {
  auto p = testsupport::LimperaProcess::Start();
  ASSERT_TRUE(p) << p.error();
  const int port = (*p)->Port();
  const testsupport::HeaderList auth = {{"X-Auth-Token", (*p)->Token()}};
  // Expects status 200 for each call, since a refusal is told by "ok" in the body. Text that is
  // not JSON becomes a discarded value instead of an exception at this point.
  auto post = [&](const std::string& path, const json& body) {
    auto r = testsupport::Post(port, path, body.dump(), auth);
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    return json::parse(r.body, nullptr, false);
  };
  // Returns the raw text, unlike post, so that a search can cover the whole reply before it is
  // parsed.
  auto get = [&](const std::string& path) {
    auto r = testsupport::Get(port, path, auth);
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    return r.body;
  };

  // The port is sent as a text, as are the two limits in the selection below; the saved port is
  // later expected back as a number.
  auto c = post("/api/connect", LoginBody(server(), {{"save", true}, {"port", std::to_string(server().port)}}));
  ASSERT_EQ(c["ok"], true) << c.dump();
  auto s = post("/api/select", {{"dbname", database()->name()}, {"threshold", "0"}, {"min_dead", "0"}});
  ASSERT_EQ(s["ok"], true) << s.dump();

  const std::string stateText = get("/api/state");
  // Searching the unparsed text finds the password under whatever key it might stand. The saved
  // record should admit just that there is one, through has_password.
  EXPECT_EQ(stateText.find(server().password), std::string::npos);
  auto st = json::parse(stateText);
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["dbname"], database()->name());
  EXPECT_EQ(st["saved"]["has_password"], true);
  EXPECT_EQ(st["saved"]["port"], server().port);

  const auto file = (*p)->Home() / "limpera" / ".limpera-conf";
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // An empty or missing file would let the search below succeed without proving anything.
  ASSERT_FALSE(bytes.empty()) << file;
  EXPECT_EQ(bytes.find(server().password), std::string::npos);

  auto act = json::parse(get("/api/activity"));
  EXPECT_EQ(act["available"], true) << act.dump();
  EXPECT_EQ(act["connected_db"], database()->name());

  EXPECT_EQ(post("/api/disconnect", json::object()), (json{{"ok", true}}));
  // With no connection the activity is still a successful reply; "available" is what tells the two
  // situations apart.
  EXPECT_EQ(json::parse(get("/api/activity")), (json{{"ok", true}, {"available", false}}));
  EXPECT_EQ(json::parse(get("/api/state"))["connected"], false);
  EXPECT_NE((*p)->Stderr().find("Desconectado do servidor (estado de conexão zerado)"), std::string::npos);
  // Read after the logout, so the log covers the login, the selection and the disconnect.
  EXPECT_EQ((*p)->Stderr().find(server().password), std::string::npos) << "no password in the log";
}

// "save": true used to answer a plain success while nothing was saved. Now a
// save that fails says so beside the success; a damaged key no longer makes
// it fail (it is kept aside and replaced, and the settings sealed under it
// are kept aside too).
TEST_F(Executable, ConnectSaysWhenTheConnectionWasNotSaved) {
  namespace fs = std::filesystem;
  // The files are written into the data folder before the process starts. "warned" says whether
  // the login reply must carry a warning, and "keptAside" names the files that must exist
  // afterwards.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name in the data folder → bytes
    bool keyIsAFolder;
    bool warned;
    std::vector<std::string> keptAside;
  } cases[] = {
      {"healthy data folder", {}, false, false, {}},
      {"damaged 5-byte key", {{".limpera-key", "12345"}, {".limpera-conf", "LMPR\x01 sealed under the old key"}},
       false, false, {".limpera-key.bad", ".limpera-conf.bad"}},
      {"a folder where the key should be", {}, true, true, {}},
  };
  for (const auto& c : cases) {
    const fs::path home = testsupport::MakeTempDir("limpera-save");
    const fs::path data = home / "limpera";
    fs::create_directories(data);
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the process starts.
    for (const auto& [name, bytes] : c.files) std::ofstream(data / name, std::ios::binary) << bytes;
    // A folder at this path cannot be opened as a file, so this stands for a key that can be
    // neither read nor written.
    if (c.keyIsAFolder) fs::create_directories(data / ".limpera-key");
    {
      auto p = testsupport::LimperaProcess::Start({.env = {{"LOCALAPPDATA", home.string()}}});
      ASSERT_TRUE(p) << p.error();
      const testsupport::HeaderList auth = {{"X-Auth-Token", (*p)->Token()}};
      auto r = testsupport::Post((*p)->Port(), "/api/connect",
                                 LoginBody(server(), {{"save", true}}).dump(), auth);
      ASSERT_EQ(r.status, 200) << c.name << ": " << r.error;
      const json reply = json::parse(r.body, nullptr, false);
      // The login succeeds in all three cases; a failed save adds a warning and does not turn the
      // reply into an error.
      EXPECT_EQ(reply["ok"], true) << c.name << ": " << r.body;
      if (c.warned) {
        EXPECT_EQ(reply["warning"], "Conectado, mas não foi possível salvar a conexão.") << c.name;
      } else {
        EXPECT_FALSE(reply.contains("warning")) << c.name << ": " << r.body;
      }
      auto st = testsupport::Get((*p)->Port(), "/api/state", auth);
      const json state = json::parse(st.body, nullptr, false);
      // The state must agree with the reply: settings count as saved exactly when there was no
      // warning.
      EXPECT_EQ(state["saved_settings"], !c.warned) << c.name;
      for (const auto& name : c.keptAside) {
        EXPECT_TRUE(fs::is_regular_file(data / name)) << c.name << ": " << name;
      }
      // The set-aside copy must hold the old bytes unchanged, so the five bytes 12345 are expected
      // again in .limpera-key.bad. Cases without prepared files skip this loop.
      for (const auto& [name, bytes] : c.files) {
        std::ifstream in(data / (name + ".bad"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << c.name << ": " << name;
      }
    }
    // The inner block has ended, so the process object is destroyed before its data folder is
    // removed.
    fs::remove_all(home);
  }
}

}  // namespace
}  // namespace limpera::sessiontest
