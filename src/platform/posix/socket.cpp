#include "platform/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/posix/unique_fd.h"

namespace limpera::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<SocketAddress> addressOf(const sockaddr_storage& addr) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf.data(), buf.size())) return SocketAddress{buf.data(), ntohs(a->sin_port)};
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &a->sin6_addr, buf.data(), buf.size()))
      return SocketAddress{buf.data(), ntohs(a->sin6_port)};
  }
  return std::nullopt;
}

template <class Get>
std::optional<SocketAddress> ask(SocketHandle sock, Get get) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (get(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return addressOf(addr);
}

bool waitFor(SocketHandle sock, short events, milliseconds timeout) {
  pollfd p{sock, events, 0};
  const auto until = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::optional<SocketAddress> PeerAddress(SocketHandle sock) { return ask(sock, ::getpeername); }
std::optional<SocketAddress> LocalAddress(SocketHandle sock) { return ask(sock, ::getsockname); }

bool WaitReadable(SocketHandle sock, milliseconds timeout) { return waitFor(sock, POLLIN, timeout); }
bool WaitWritable(SocketHandle sock, milliseconds timeout) { return waitFor(sock, POLLOUT, timeout); }

bool PeerLeft(SocketHandle sock) {
  if (!waitFor(sock, POLLIN, milliseconds(0))) return false;  // nothing to read: no close either
  char byte;
  ssize_t n;
  do {
    n = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return false;  // bytes waiting: the peer is still sending
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

std::ptrdiff_t SendSome(SocketHandle sock, const char* data, std::size_t size, Blocking blocking) {
  const int flags = MSG_NOSIGNAL | (blocking == Blocking::DontWait ? MSG_DONTWAIT : 0);
  ssize_t n;
  do {
    n = ::send(sock, data, size, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::ptrdiff_t ReceiveSome(SocketHandle sock, char* data, std::size_t size, Blocking blocking) {
  const int flags = blocking == Blocking::DontWait ? MSG_DONTWAIT : 0;
  ssize_t n;
  do {
    n = ::recv(sock, data, size, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ShutdownSending(SocketHandle sock) { ::shutdown(sock, SHUT_WR); }

void ShutdownAndClose(SocketHandle sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void PrepareExclusiveListener(SocketHandle sock) {
  // SO_REUSEADDR here only allows a port in TIME_WAIT; SO_REUSEPORT (which
  // would let a second program share the port) is left off.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void RaiseListenBacklog(SocketHandle sock) {
  // A second listen() on a listening socket only sets the new backlog (the
  // kernel caps it at somaxconn).
  ::listen(sock, SOMAXCONN);
}

std::string ListenFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return std::string("lookup ") + host + ": " + ::gai_strerror(rc);
  std::string reason = "endereço indisponível";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    posix::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.Ok()) {
      reason = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    PrepareExclusiveListener(fd.Get());
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = std::string("bind: ") + std::strerror(errno);
    } else if (::listen(fd.Get(), 5) != 0) {
      reason = std::string("listen: ") + std::strerror(errno);
    }
  }
  ::freeaddrinfo(res);
  return reason;
}

std::string LastSocketErrorText() { return std::strerror(errno); }

}  // namespace limpera::platform
