#include "support/pg_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <chrono>
#include <cstdint>

namespace limpera::testsupport {
namespace {

// Tries the resolved addresses in turn and returns the first socket that connects, or -1; the
// caller owns it.
int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (auto* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Reads the first eight bytes the client sent (length and code) without
// taking them off the socket; waits at most two seconds for them.
Opening peekOpening(int client) {
  timeval limit{2, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  unsigned char head[8];
  // Peeking leaves the bytes for pump to forward. A client that sends less in time gives a short
  // count or an error, and both end as Other.
  const ssize_t n = recv(client, head, sizeof head, MSG_PEEK | MSG_WAITALL);
  timeval none{0, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (n != static_cast<ssize_t>(sizeof head)) return Opening::Other;
  // The code is in network byte order: bytes 4 to 7 of 00 03 00 00 give 3 << 16 = 196608.
  const std::uint32_t code = (std::uint32_t{head[4]} << 24) | (std::uint32_t{head[5]} << 16) |
                             (std::uint32_t{head[6]} << 8) | std::uint32_t{head[7]};
  switch (code) {
    case 80877102:  // CancelRequest
      return Opening::Cancel;
    case 80877103:  // SSLRequest
    case 80877104:  // GSSENCRequest
    case 196608:    // StartupMessage, protocol 3.0
      return Opening::Session;
    default:
      return Opening::Other;
  }
}

}  // namespace

std::unique_ptr<PgRelay> PgRelay::Start(const std::string& upstreamHost, int upstreamPort) {
  std::unique_ptr<PgRelay> p(new PgRelay());
  p->upstreamHost_ = upstreamHost;
  p->upstreamPort_ = upstreamPort;
  p->listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (p->listenFd_ < 0) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(p->listenFd_, 8) != 0) {
    return nullptr;
  }
  socklen_t len = sizeof addr;
  // Port 0 let the kernel choose, so the real port has to be read back.
  getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  p->port_ = ntohs(addr.sin_port);
  // Started last, since the thread reads the fields set above.
  p->acceptThread_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

PgRelay::~PgRelay() {
  frozen_ = false;
  closing_ = true;
  // The accept thread ends first because it adds to threads_ and fds_; after this join both can be
  // walked without the lock.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : threads_) t.join();
  // Closed only after the pumps have ended, so no pump can use a descriptor number that has been
  // given out again.
  for (int fd : fds_) close(fd);
  if (listenFd_ >= 0) close(listenFd_);
}

void PgRelay::Freeze() {
  std::unique_lock lock(passing_);
  frozen_ = true;
}

std::vector<Opening> PgRelay::Openings() const {
  std::lock_guard lock(mu_);
  return openings_;
}

void PgRelay::acceptLoop() {
  while (!closing_) {
    pollfd pfd{listenFd_, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    int client = accept(listenFd_, nullptr, nullptr);
    if (client < 0) continue;
    const Opening opening = peekOpening(client);
    {
      // Noted before connecting upstream, so a connection is listed even when the server cannot be
      // reached.
      std::lock_guard lock(mu_);
      openings_.push_back(opening);
    }
    int server = connectTo(upstreamHost_, upstreamPort_);
    if (server < 0) {
      close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    threads_.emplace_back([this, client, server] { pump(client, server); });
    threads_.emplace_back([this, client, server] { pump(server, client); });
  }
}

void PgRelay::pump(int from, int to) {
  char buf[16384];
  while (!closing_) {
    if (frozen_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd pfd{from, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    std::shared_lock passing(passing_);
    if (frozen_) continue;  // frozen while this pump waited
    ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) {
      shutdown(to, SHUT_WR);
      return;
    }
    for (ssize_t off = 0; off < n;) {
      // A side that gave up and closed must not end the test with SIGPIPE.
      ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
}

}  // namespace limpera::testsupport
