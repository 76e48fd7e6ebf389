/*
 * Sends HTTP to a server on loopback in two ways: whole requests through httplib, and hand-written
 * bytes over a plain socket. Request turns either outcome into an HttpReply, where status 0 marks
 * a failed exchange. RawConnection's reads all go through readSome and append to one buffer that
 * is never emptied, so every test and body extraction sees the stream from its first byte. A
 * negative descriptor means not connected, and the methods that use the socket check for it first.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <httplib.h>

namespace limpera::testsupport {

HttpReply Request(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                  const std::string& body, const std::string& contentType, std::chrono::seconds timeout) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  client.set_keep_alive(false);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);

  httplib::Request req;
  req.method = method;
  req.path = target;
  req.headers = h;
  // A POST carries a content type even with an empty body; other methods get one only when they
  // have a body. A Content-Type among the caller's headers wins over the parameter.
  if (method == "POST" || !body.empty()) {
    req.body = body;
    if (!req.has_header("Content-Type")) req.set_header("Content-Type", contentType);
  }
  HttpReply reply;
  auto res = client.send(req);
  if (!res) {
    reply.error = httplib::to_string(res.error());
    return reply;
  }
  reply.status = res->status;
  reply.body = res->body;
  // The reply keeps one value per name: emplace leaves an existing entry alone, so of several
  // Set-Cookie headers only the first one met is kept.
  for (const auto& [k, v] : res->headers) {
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    reply.headers.emplace(name, v);
  }
  return reply;
}

RawConnection::RawConnection(int port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!from.empty()) {
    // The local port stays 0, so the kernel picks a free one and only the source address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::SetSendTimeout(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return;
  // Splits milliseconds into the seconds and microseconds timeval wants: 1500 becomes 1 s and
  // 500000 µs. Zero would mean no limit at all.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void RawConnection::SetNoDelay() {
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void RawConnection::Abort() {
  if (fd_ < 0) return;
  // Linger on with a zero time makes close drop unsent data and send a reset. The descriptor is
  // then set to -1 so the destructor cannot close a number the system has since reused; text
  // already received stays readable.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

bool RawConnection::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test. On false, some of
    // the bytes may already have gone out.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

namespace {

// Reads what is available within the remaining time; false once the time
// is up or the peer closed (then *closed is set).
bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point deadline, bool* closed) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast rounds down, so less than a millisecond left counts as time up, and poll never gets a
  // negative value, which would wait forever.
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(left.count()));
  // An interrupted wait reports true with nothing added; the callers loop and come back with the
  // same deadline.
  if (r < 0 && errno == EINTR) return true;
  if (r <= 0) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) {
    *closed = true;
    return false;
  }
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

bool RawConnection::ReadUntil(const std::string& needle, std::chrono::milliseconds timeout) {
  return ReadUntilDone([&](const std::string& received) { return received.find(needle) != std::string::npos; }, timeout);
}

bool RawConnection::ReadUntilDone(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a peer trickling bytes cannot stretch the wait. The test runs
  // before the first read: text left from an earlier reply can satisfy it at once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(received_)) {
    if (fd_ < 0 || closed_ || !readSome(fd_, received_, deadline, &closed_)) return done(received_);
  }
  return true;
}

bool RawConnection::ReadUntilClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0 && !closed_) {
    if (!readSome(fd_, received_, deadline, &closed_) && !closed_) return false;
  }
  return closed_;
}

std::string RawConnection::BodySoFar() const {
  const auto end = received_.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : received_.substr(end + 4);
}

std::string RawConnection::DechunkedBodySoFar() const {
  const std::string raw = BodySoFar();
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto eol = raw.find("\r\n", at);
    if (eol == std::string::npos) break;
    // For "5\r\nhello\r\n0\r\n\r\n" the first line ends at 1 and gives size 5; 1+2+5+2 = 10 fits
    // in the 15 bytes, so "hello" is taken and the scan moves to 10, where size 0 ends it. With
    // only "5\r\nhel" received, 10 exceeds 6 and the partial chunk is left out. Sizes are
    // hexadecimal.
    const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (size == 0 || eol + 2 + size + 2 > raw.size()) break;
    out.append(raw, eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace limpera::testsupport
