// Asking the endpoint for the manifest, against an HTTPS server of our own.
#include <chrono>

#include "support/log_capture.h"
#include "update/manifest.h"
#include "update_env.h"

namespace limpera::testing {
namespace {

using testsupport::CannedReply;
using testsupport::LogCapture;

// Apart from the silent listener at the end, the tests set the server's replies, call
// FetchManifest and check the result and how many requests arrived. SetUp starts a new server for
// each test, so absolute counts such as 0 or 1 hold without a reset.
class ManifestFetch : public UpdateServerSuite {};

TEST_F(ManifestFetch, RepliesOfTheServerBecomeAManifestOrTheirMessage) {
  const std::string sha(64, 'c');
  const std::string good = ManifestJson("1.6.0", "https://127.0.0.1/x", sha);
  std::string exactLimit = good;
  exactLimit.resize(update::kMaxManifestBytes, ' ');  // trailing blanks are still JSON
  // Still valid JSON, so only its length, one byte past kMaxManifestBytes, can get it refused.
  std::string overLimit = exactLimit + " ";

  // A body cut half way must be an error, while one sent without a Content-Length counts as
  // complete when the connection closes.
  struct Case {
    std::string name;
    CannedReply reply;
    std::string error;  // empty: the manifest is returned
  } cases[] = {
      {"200 with a manifest", {.body = good}, ""},
      {"exactly 64 KiB", {.body = exactLimit}, ""},
      {"one byte over 64 KiB", {.body = overLimit}, "metadatos de atualização inválidos"},
      {"a megabyte of JSON", {.body = "[" + std::string(1 << 20, ' ') + "]"}, "metadatos de atualização inválidos"},
      {"404", {.status = 404, .body = "not here"}, "o servidor de atualização respondeu HTTP 404"},
      {"500 without body", {.status = 500}, "o servidor de atualização respondeu HTTP 500"},
      {"invalid JSON", {.body = "{\"version\": "}, "metadatos de atualização inválidos"},
      {"no sha256", {.body = R"({"version":"1.6.0","exe_url":"https://h/x"})"}, "manifest de atualização incompleto"},
      {"body cut after half its length", {.body = good, .cutAfter = good.size() / 2}, "resposta de atualização inválida"},
      {"no Content-Length, ends at close", {.body = good, .declareLength = false}, ""},
  };
  for (const auto& c : cases) {
    // c is captured by reference and read when a request arrives, so the function is set anew in
    // each round. A fetch from a wrong path gets the 404.
    server_->SetReplies([&](const std::string& path) {
      return path == kManifestPath ? c.reply : CannedReply{.status = 404};
    });
    // A capture for each round keeps the manifest line of an earlier success away from the checks
    // of a later case.
    LogCapture log;
    // The server's count runs on through the loop, so each case checks for a rise of exactly one.
    // A second try after the 500, say, would raise it by two.
    const int before = server_->Requests(kManifestPath);
    auto m = update::FetchManifest(endpoint());
    EXPECT_EQ(server_->Requests(kManifestPath), before + 1) << c.name;
    if (c.error.empty()) {
      // Reading m without a value would be undefined, so this must be an ASSERT. It leaves the
      // whole test, and the cases after it do not run.
      ASSERT_TRUE(m) << c.name << ": " << m.error();
      EXPECT_EQ(m->version, "1.6.0");
      EXPECT_TRUE(HasLine(log.Lines(), "[update] manifest: versão=1.6.0 sha256=" + sha + " exe_url=https://127.0.0.1/x"))
          << c.name << "\n" << JoinLines(log.Lines());
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error(), c.error) << c.name;
      EXPECT_FALSE(HasLine(log.Lines(), "[update] manifest:")) << c.name;
    }
  }
}

TEST_F(ManifestFetch, RedirectsAreFollowedOnlyToHttps) {
  const std::string good = ManifestJson("1.6.0", "https://127.0.0.1/x", std::string(64, 'c'));
  const std::string httpTarget = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/moved";
  const std::string httpsTarget = server_->URL("/moved");
  // The reply function reads this variable at each request, so assigning it below changes the
  // redirect without setting the replies again.
  std::string location;
  server_->SetReplies([&](const std::string& path) {
    if (path == kManifestPath) return CannedReply{.status = 302, .headers = {{"Location", location}}};
    if (path == "/moved") return CannedReply{.body = good};
    return CannedReply{.status = 404};
  });

  location = httpsTarget;
  auto followed = update::FetchManifest(endpoint());
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(server_->Requests("/moved"), 1);

  location = httpTarget;
  auto refused = update::FetchManifest(endpoint());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Não foi possível consultar a atualização: ")) << refused.error();
  EXPECT_EQ(server_->Requests("/moved"), 1) << "the http: address must not be asked";
}

TEST_F(ManifestFetch, NoRequestLeavesWithoutAnHttpsEndpointOrATrustedCertificate) {
  // Every path would answer with this body, so the zero total at the end cannot come from a
  // missing reply.
  server_->SetReplies([](const std::string&) { return CannedReply{.body = "{}"}; });
  struct Case {
    std::string name;
    update::Endpoint endpoint;
    // The prefix tells two stages apart: "versão" when the address itself is refused,
    // "atualização" when the transfer fails, here over the certificate.
    std::string prefix;
  } cases[] = {
      {"no address in this build", {.url = ""}, "Não foi possível consultar a versão: "},
      {"an http: address",
       {.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + kManifestPath},
       "Não foi possível consultar a versão: "},
      {"certificate from an unknown authority",
       {.url = server_->URL(kManifestPath), .caFile = certs_->otherCaFile.string()},
       "Não foi possível consultar a atualização: "},
      {"the system's store does not know our authority",
       {.url = server_->URL(kManifestPath)},
       "Não foi possível consultar a atualização: "},
  };
  for (const auto& c : cases) {
    auto m = update::FetchManifest(c.endpoint);
    ASSERT_FALSE(m) << c.name;
    EXPECT_TRUE(m.error().starts_with(c.prefix)) << c.name << ": " << m.error();
    EXPECT_GT(m.error().size(), c.prefix.size()) << c.name << ": the reason is missing";
  }
  // Both certificate cases fail in the TLS handshake, before an HTTP request can be sent.
  EXPECT_EQ(server_->TotalRequests(), 0);
  auto none = update::FetchManifest({.url = ""});
  EXPECT_EQ(none.error(), "Não foi possível consultar a versão: esta versão do programa não tem endereço de atualização configurado");
}

TEST_F(ManifestFetch, AServerThatNeverAnswersIsGivenUpAfterTenSeconds) {
  testsupport::SilentListener silent;
  ASSERT_NE(silent.Port(), 0);
  const auto started = std::chrono::steady_clock::now();
  auto m = update::FetchManifest({.url = "https://127.0.0.1:" + std::to_string(silent.Port()) + kManifestPath,
                          .caFile = certs_->caFile.string()});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("Não foi possível consultar a atualização: ")) << m.error();
  // The lower bound shows that the call did wait and was not refused at once, with half a second
  // of slack for timers. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(9500));
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace limpera::testing
