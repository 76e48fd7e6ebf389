// The session endpoints through the real executable over loopback HTTP.
#include <fstream>
#include <iterator>

#include "session_env.h"
#include "support/http_client.h"

namespace limpera::sessiontest {
namespace {

class Executable : public SessionSuite {};

TEST_F(Executable, ConnectSaveSelectStateActivityDisconnect) {
  auto p = testsupport::LimperaProcess::Start();
  ASSERT_TRUE(p) << p.error();
  const int port = (*p)->Port();
  const testsupport::HeaderList auth = {{"X-Auth-Token", (*p)->Token()}};
  auto post = [&](const std::string& path, const json& body) {
    auto r = testsupport::Post(port, path, body.dump(), auth);
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    return json::parse(r.body, nullptr, false);
  };
  auto get = [&](const std::string& path) {
    auto r = testsupport::Get(port, path, auth);
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    return r.body;
  };

  auto c = post("/api/connect", loginBody(server(), {{"save", true}, {"port", std::to_string(server().port)}}));
  ASSERT_EQ(c["ok"], true) << c.dump();
  auto s = post("/api/select", {{"dbname", database()->name()}, {"threshold", "0"}, {"min_dead", "0"}});
  ASSERT_EQ(s["ok"], true) << s.dump();

  const std::string stateText = get("/api/state");
  EXPECT_EQ(stateText.find(server().password), std::string::npos);
  auto st = json::parse(stateText);
  EXPECT_EQ(st["connected"], true);
  EXPECT_EQ(st["dbname"], database()->name());
  EXPECT_EQ(st["saved"]["has_password"], true);
  EXPECT_EQ(st["saved"]["port"], server().port);

  const auto file = (*p)->Home() / "limpera" / ".limpera-conf";
  std::ifstream in(file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(bytes.empty()) << file;
  EXPECT_EQ(bytes.find(server().password), std::string::npos);

  auto act = json::parse(get("/api/activity"));
  EXPECT_EQ(act["available"], true) << act.dump();
  EXPECT_EQ(act["connected_db"], database()->name());

  EXPECT_EQ(post("/api/disconnect", json::object()), (json{{"ok", true}}));
  EXPECT_EQ(json::parse(get("/api/activity")), (json{{"ok", true}, {"available", false}}));
  EXPECT_EQ(json::parse(get("/api/state"))["connected"], false);
  EXPECT_NE((*p)->Stderr().find("Desconectado do servidor (estado de conexão zerado)"), std::string::npos);
  EXPECT_EQ((*p)->Stderr().find(server().password), std::string::npos) << "no password in the log";
}

}  // namespace
}  // namespace limpera::sessiontest
