#include "platform/socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace limpera::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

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

std::string LastSocketErrorText() { return std::strerror(errno); }

std::optional<SocketHandle> OpenSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return std::nullopt;
  return fd;
}

void CloseSocket(SocketHandle sock) { ::close(sock); }

std::string LookupErrorText(int code) { return ::gai_strerror(code); }

}  // namespace limpera::platform
