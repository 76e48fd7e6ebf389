/*
 * Serves scripted HTTPS replies from one background thread, and offers a plain listener that never
 * answers. Start loads the certificate, opens the listening socket and an eventfd, and only then
 * starts serve, which hands each accepted socket to handle for the handshake, one request and one
 * reply. The reply function and the counters are shared with the test's thread under mu_. The
 * destructor signals the eventfd, joins the thread and only then closes the descriptors.
 */
#include "tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "limpera_process.h"

namespace limpera::testsupport {
namespace {

// Binds to port 0, left so by the zeroed address, and reads back the port the kernel chose. On
// failure it returns -1 and leaves port unchanged.
int listenLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

bool sendAll(SSL* ssl, const char* data, std::size_t n) {
  while (n > 0) {
    // SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
    const int w = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// Frees the context when the server object's members are destroyed, which is after its destructor
// body has joined the thread that uses it.
struct TlsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

std::expected<TestCertificates, std::string> MakeTestCertificates() {
  TestCertificates c;
  c.dir = MakeTempDir("limpera-certs");
  const std::string script = std::string(LIMPERA_TEST_SUPPORT_DIR) + "/make_test_ca.sh";
  // Both paths come from this build and mkdtemp: no quoting surprises.
  const std::string cmd = "/bin/sh '" + script + "' '" + c.dir.string() + "'";
  // A non-zero result covers both a script that failed and a shell that could not start.
  if (std::system(cmd.c_str()) != 0) return std::unexpected("make_test_ca.sh failed: " + cmd);
  // These names have to match what the script writes; nothing here checks that the files exist.
  c.caFile = c.dir / "ca.pem";
  c.otherCaFile = c.dir / "other-ca.pem";
  c.certFile = c.dir / "server.pem";
  c.keyFile = c.dir / "server.key";
  return c;
}

void RemoveCertificates(const TestCertificates& certs) {
  std::error_code ec;
  // Does nothing for certificates that were never made, and ignores errors because this is only
  // cleaning up.
  if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ec);
}

std::expected<std::unique_ptr<TlsTestServer>, std::string> TlsTestServer::Start(const TestCertificates& certs,
                                                                                ReplyFor replies) {
  // Clients hang up in the middle of replies on purpose; OpenSSL writes
  // with write(), which would raise SIGPIPE in the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // From here an early return runs the destructor, which skips descriptors still at -1 and a
  // thread that never started.
  std::unique_ptr<TlsTestServer> s(new TlsTestServer());
  s->replies_ = std::move(replies);
  s->tls_ = std::make_unique<Tls>();
  s->tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!s->tls_->ctx) return std::unexpected("SSL_CTX_new failed");
  if (SSL_CTX_use_certificate_chain_file(s->tls_->ctx, certs.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(s->tls_->ctx, certs.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return std::unexpected("cannot load the test certificate");
  s->listenFd_ = listenLoopback(16, s->port_);
  if (s->listenFd_ < 0) return std::unexpected("cannot listen on 127.0.0.1");
  s->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (s->stopFd_ < 0) return std::unexpected("eventfd failed");
  s->thread_ = std::thread([p = s.get()] { p->serve(); });
  return s;
}

TlsTestServer::~TlsTestServer() {
  // serve waits in poll without a time limit, so it needs this write to wake up. A request already
  // being handled is finished first.
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

std::string TlsTestServer::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsTestServer::SetReplies(ReplyFor replies) {
  std::lock_guard lock(mu_);
  replies_ = std::move(replies);
}

int TlsTestServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  // Looks up instead of indexing, so asking about a path that was never requested gives 0 and adds
  // no entry.
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

int TlsTestServer::TotalRequests() const {
  std::lock_guard lock(mu_);
  return total_;
}

void TlsTestServer::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so once a stop is signalled no waiting client is taken.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Set before handle, so the limits cover the TLS handshake as well.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    handle(fd);
    ::close(fd);
  }
}

// Leaves closing fd to serve: a socket given by SSL_set_fd is not closed by SSL_free.
void TlsTestServer::handle(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  if (!ssl) return;
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
    SSL_free(ssl);
    // OpenSSL keeps its errors per thread and one thread serves all connections, so leftovers
    // would carry over to the next client.
    ERR_clear_error();
    return;
  }
  std::string request;
  char buf[4096];
  // Reads up to the blank line that ends the headers; a client that stops early or sends 16 KiB
  // without one gets no reply and is not counted.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string path;
  if (request.find("\r\n\r\n") != std::string::npos) {
    // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4:
    // "/x".
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  if (!path.empty()) {
    ReplyFor replies;
    {
      // Counted before replying, so a client that has its answer is already in the totals. The
      // function is copied and then called without the lock, so it may itself call the server's
      // methods.
      std::lock_guard lock(mu_);
      ++counts_[path];
      ++total_;
      replies = replies_;
    }
    const CannedReply r = replies ? replies(path) : CannedReply{.status = 404};
    // Content-Length announces the full size even when cutAfter sends less: 200 bytes cut after
    // 100 are declared as 200, and the client sees a broken download.
    const std::uint64_t size = r.generatedSize > 0 ? r.generatedSize : r.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    if (r.declareLength) head += "Content-Length: " + std::to_string(size) + "\r\n";
    head += "Connection: close\r\n\r\n";
    bool ok = sendAll(ssl, head.data(), head.size());
    const std::uint64_t toSend = r.cutAfter ? std::min(*r.cutAfter, size) : size;
    if (r.generatedSize > 0) {
      std::string block(64 * 1024, '\0');
      for (std::uint64_t off = 0; ok && off < toSend; off += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), toSend - off));
        // Uses the offset in the whole body, not in the block, so the bytes match GeneratedByte
        // across block borders.
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(GeneratedByte(off + i));
        ok = sendAll(ssl, block.data(), n);
      }
    } else if (ok) {
      sendAll(ssl, r.body.data(), static_cast<std::size_t>(toSend));
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

// If listening fails, fd_ stays -1 and port_ stays 0, which is what callers test.
SilentListener::SilentListener() { fd_ = listenLoopback(16, port_); }

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace limpera::testsupport
