// The whole hand-over with the real program: a copy of limpera in a scratch
// folder checks for and applies an update served from 127.0.0.1, is shut
// down the way the page does it, and is replaced by the new build, which
// then answers on the same port with its own version.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "update_env.h"

namespace limpera::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CannedReply;

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The token written into the page, which "/" serves without one.
// The page is given only to whoever holds the token, so a started program's
// token is read from what it hands to the opener in browser mode: a private
// page that leads to its address. The last token there other than `known`.
std::string openedToken(const fs::path& pages, const std::string& known) {
  std::ifstream in(pages);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  static const std::regex re("[?&]t=([A-Za-z0-9_-]+)");
  std::string found;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), re); it != std::sregex_iterator(); ++it)
    if ((*it)[1] != known) found = (*it)[1];
  return found;
}

nlohmann::json getJson(int port, const std::string& path, const std::string& token) {
  const auto r = testsupport::Get(port, path, {{"X-Auth-Token", token}});
  return nlohmann::json::parse(r.body, nullptr, false);
}
nlohmann::json postJson(int port, const std::string& path, const std::string& token,
                        std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const auto r = testsupport::Request(port, "POST", path, {{"X-Auth-Token", token}}, "{}", "application/json", timeout);
  return nlohmann::json::parse(r.body, nullptr, false);
}

// Ends every process whose command line names something under `folder`:
// the updater and the programs it started there, which are not children of
// this test. Runs on every way out, so a failed test leaves nothing behind.
struct EndProcessesUnder {
  std::string folder;
  ~EndProcessesUnder() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Files under /proc report no size: read them as a stream.
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find(folder) != std::string::npos) ::kill(std::stoi(name), SIGKILL);
    }
  }
};

class Handover : public UpdateServerSuite {};

TEST_F(Handover, TheRunningProgramIsReplacedByTheNewBuildAndComesBackOnItsPort) {
  const std::string oldBytes = ReadFile(testsupport::LimperaBinary());
  const std::string newBytes = ReadFile(LIMPERA_NEXT_BIN);
  ASSERT_FALSE(oldBytes.empty());
  ASSERT_FALSE(newBytes.empty());
  ASSERT_NE(oldBytes, newBytes);

  const EndProcessesUnder cleanup{home_.string()};
  const fs::path scratch = home_ / "installed";
  fs::create_directories(scratch);
  const fs::path program = scratch / "limpera";
  fs::copy_file(testsupport::LimperaBinary(), program);
  fs::permissions(program, fs::perms::owner_all);

  const std::string manifest = ManifestJson("1.6.0", server_->URL("/releases/limpera"), Sha256Hex(newBytes),
                                            {{"notes_url", "https://127.0.0.1/notes"}});
  server_->SetReplies([&](const std::string& path) {
    if (path == kManifestPath) return CannedReply{.body = manifest};
    if (path == "/releases/limpera") return CannedReply{.body = newBytes};
    return CannedReply{.status = 404};
  });

  const int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  const fs::path dataHome = home_ / "localappdata";
  fs::create_directories(dataHome);
  // The opener keeps every page it is handed; the new program, started with
  // the same arguments and environment, hands over its own.
  const fs::path opener = home_ / "opener";
  const fs::path pages = home_ / "opened-pages";
  std::ofstream(opener) << "#!/bin/sh\ncat \"${1#file://}\" >> \"" << pages.string() << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  auto started = testsupport::LimperaProcess::Start(
      {.binary = program.string(),
       .args = {"--browser", "--port", std::to_string(port)},
       .env = {{"LIMPERA_TEST_OPENER", opener.string()},
               {"XDG_RUNTIME_DIR", ""},
               {"LIMPERA_TEST_UPDATE_URL", server_->URL(kManifestPath)},
               {"LIMPERA_TEST_UPDATE_CA", certs_->caFile.string()},
               {"LOCALAPPDATA", dataHome.string()},
               {"DISPLAY", ""},
               {"WAYLAND_DISPLAY", ""}}});
  ASSERT_TRUE(started) << started.error();
  auto& old = **started;
  const std::string token = old.Token();
  ASSERT_EQ(old.Port(), port);
  EXPECT_EQ(getJson(port, "/api/meta", token).value("version", ""), "1.5.2");

  // The check through the route: fresh, then from memory, forced only by "1".
  struct Step {
    std::string query;
    bool cached;
    int manifestRequests;
  } steps[] = {{"", false, 1}, {"", true, 1}, {"?force=0", true, 1}, {"?force=true", true, 1}, {"?force=1", false, 2},
               {"?force=1&force=0", false, 3}, {"?force=0&force=1", true, 3}};
  for (const auto& s : steps) {
    const auto status = getJson(port, "/api/update/status" + s.query, token);
    EXPECT_EQ(status.value("ok", false), true) << s.query << " " << status.dump();
    EXPECT_EQ(status.value("available", false), true) << s.query;
    EXPECT_EQ(status.value("latest_version", ""), "1.6.0") << s.query;
    EXPECT_EQ(status.value("current_version", ""), "1.5.2") << s.query;
    EXPECT_EQ(status.value("cached", !s.cached), s.cached) << s.query;
    EXPECT_EQ(server_->Requests(kManifestPath), s.manifestRequests) << s.query;
  }

  // The request lasts as long as the download of the (large, sanitized) build.
  const auto applied = postJson(port, "/api/update/apply", token, std::chrono::seconds(300));
  ASSERT_EQ(applied, (nlohmann::json{{"ok", true}, {"restarting", true}, {"version", "1.6.0"}})) << old.Stderr();
  // Nothing is replaced while the program runs.
  EXPECT_EQ(ReadFile(program), oldBytes);
  EXPECT_EQ(postJson(port, "/api/shutdown", token).value("ok", false), true);
  ASSERT_EQ(old.WaitExit(15s), std::optional<int>(0)) << old.Stderr();

  // The updater notices the end, swaps the file and starts the new build
  // with the same arguments: the same port answers with the new version.
  std::string newToken;
  nlohmann::json meta;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    newToken = openedToken(pages, token);
    if (!newToken.empty()) {
      meta = getJson(port, "/api/meta", newToken);
      if (meta.is_object()) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(newToken.empty()) << "nothing answers on port " << port << " after the hand-over";
  EXPECT_NE(newToken, token);
  EXPECT_EQ(meta.value("version", ""), "1.6.0");
  EXPECT_EQ(ReadFile(program), newBytes);
  EXPECT_EQ(ReadFile(scratch / "limpera.old"), oldBytes);
  EXPECT_EQ(ListFolder(scratch), (std::set<std::string>{"limpera", "limpera.old"}));
  const fs::path updateDir = dataHome / "limpera" / "update";
  EXPECT_TRUE(ListFolder(updateDir).contains("limpera-update.sh"));

  // The download goes once the new program has stayed up.
  const fs::path installer = updateDir / ".limpera-setup-1.6.0";
  const auto settled = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < settled && fs::exists(installer)) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(installer));

  // The new program is not a child of ours: it is asked to stop the way the
  // page does it, and its port is free again afterwards.
  EXPECT_EQ(postJson(port, "/api/shutdown", newToken).value("ok", false), true);
  const auto stopBy = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < stopBy && testsupport::Get(port, "/").status != 0)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(testsupport::Get(port, "/").status, 0) << "the new program did not stop";
  EXPECT_EQ(ReadFile(program), newBytes) << "the updater put the previous program back";
}

}  // namespace
}  // namespace limpera::testing
