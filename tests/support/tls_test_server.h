#pragma once
// An HTTPS server of the test's own on 127.0.0.1 whose replies the test
// scripts byte for byte: statuses, redirects, bodies cut short, bodies
// without a length, huge bodies made on the fly.
//
//   auto certs = testsupport::MakeTestCertificates();      // throwaway CA
//   auto srv = testsupport::TlsTestServer::Start(*certs, [](const std::string& path) {
//     return testsupport::CannedReply{.body = "{}"};
//   });
//   curl against (*srv)->URL("/x") trusting certs->caFile.
//
// Connections are served one at a time, each closed after its reply, with
// 10-second socket time-outs so a stuck client never holds the server.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace limpera::testsupport {

struct TestCertificates {
  std::filesystem::path dir;          // removed by the destructor of whoever owns it: see RemoveCertificates
  std::filesystem::path caFile;       // the authority that signed the server's certificate
  std::filesystem::path otherCaFile;  // an authority that signed nothing here
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

// Runs tests/support/make_test_ca.sh (openssl) into a fresh temporary folder.
std::expected<TestCertificates, std::string> MakeTestCertificates();
void RemoveCertificates(const TestCertificates& certs);

struct CannedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // When set, the body is this many bytes of GeneratedByte(0…n-1), written
  // as it is sent (memory stays flat) instead of `body`.
  std::uint64_t generatedSize = 0;
  bool declareLength = true;              // send Content-Length
  std::optional<std::uint64_t> cutAfter{};  // close after this many body bytes
};

// The byte at offset i of a generated body.
inline unsigned char GeneratedByte(std::uint64_t i) { return static_cast<unsigned char>((i * 131u + (i >> 13)) & 0xFF); }

using ReplyFor = std::function<CannedReply(const std::string& path)>;

class TlsTestServer {
 public:
  static std::expected<std::unique_ptr<TlsTestServer>, std::string> Start(const TestCertificates& certs,
                                                                          ReplyFor replies);
  // Stops serving and joins the thread.
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int Port() const { return port_; }
  // "https://127.0.0.1:<port>" + path.
  std::string URL(const std::string& path) const;
  void SetReplies(ReplyFor replies);
  // Requests whose headers arrived, for one path and in all.
  int Requests(const std::string& path) const;
  int TotalRequests() const;

 private:
  TlsTestServer() = default;
  void serve();
  void handle(int fd);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  ReplyFor replies_;
  std::map<std::string, int> counts_;
  int total_ = 0;
};

// A listener on 127.0.0.1 that never accepts: connections complete in the
// kernel's backlog and then hear nothing, as from a server that hangs.
class SilentListener {
 public:
  SilentListener();  // check Port() != 0
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace limpera::testsupport
