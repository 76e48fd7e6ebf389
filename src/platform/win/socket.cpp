#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/win/wide_text.h"

namespace limpera::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Winsock must be started before the first call; the HTTP library does it
// too, and the count of starts is kept by the system.
struct WinsockStart {
  WinsockStart() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockStart() { ::WSACleanup(); }
};
const WinsockStart winsockStart;

SOCKET s(SocketHandle sock) { return static_cast<SOCKET>(sock); }

bool waitFor(SocketHandle sock, short events, milliseconds timeout) {
  WSAPOLLFD p{s(sock), events, 0};
  const auto until = Clock::now() + timeout;
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
  const int rc = ::WSAPoll(&p, 1, static_cast<INT>(std::max<milliseconds::rep>(0, left.count())));
  return rc > 0;
}

}  // namespace

bool WaitReadable(SocketHandle sock, milliseconds timeout) { return waitFor(sock, POLLRDNORM, timeout); }
bool WaitWritable(SocketHandle sock, milliseconds timeout) { return waitFor(sock, POLLWRNORM, timeout); }

bool PeerLeft(SocketHandle sock) {
  // WSAPoll reports a closed or reset connection as readable (or as
  // POLLHUP/POLLERR); after that a peek does not block.
  if (!waitFor(sock, POLLRDNORM, milliseconds(0))) return false;
  char byte;
  const int n = ::recv(s(sock), &byte, 1, MSG_PEEK);
  if (n > 0) return false;
  return n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK;
}

// Windows has no per-call "don't wait" flag: a socket that cannot take or
// give bytes right now is reported as WSAEWOULDBLOCK without the call.
std::ptrdiff_t SendSome(SocketHandle sock, const char* data, std::size_t size, Blocking blocking) {
  if (blocking == Blocking::DontWait && !waitFor(sock, POLLWRNORM, milliseconds(0))) {
    ::WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  return ::send(s(sock), data, chunk, 0);
}

std::ptrdiff_t ReceiveSome(SocketHandle sock, char* data, std::size_t size, Blocking blocking) {
  if (blocking == Blocking::DontWait && !waitFor(sock, POLLRDNORM, milliseconds(0))) {
    ::WSASetLastError(WSAEWOULDBLOCK);
    return -1;
  }
  const int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  return ::recv(s(sock), data, chunk, 0);
}

void ShutdownSending(SocketHandle sock) { ::shutdown(s(sock), SD_SEND); }

void ShutdownAndClose(SocketHandle sock) {
  ::shutdown(s(sock), SD_BOTH);
  ::closesocket(s(sock));
}

void PrepareExclusiveListener(SocketHandle sock) {
  // SO_REUSEADDR on Windows would let a second program take the same port;
  // SO_EXCLUSIVEADDRUSE refuses it and still allows a port in TIME_WAIT.
  BOOL yes = TRUE;
  ::setsockopt(s(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

// A second listen() on a listening socket leaves its queue as it is on
// Windows; the system's own SYN backlog does the rest.
void RaiseListenBacklog(SocketHandle sock) { ::listen(s(sock), SOMAXCONN); }

std::string LastSocketErrorText() { return win::ErrorText(static_cast<DWORD>(::WSAGetLastError())); }

std::optional<SocketHandle> OpenSocket(int family, int type, int protocol) {
  const SOCKET sock =
      ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) return std::nullopt;
  return static_cast<SocketHandle>(sock);
}

void CloseSocket(SocketHandle sock) { ::closesocket(s(sock)); }

// Lookups report Winsock error codes, which the system's message table knows.
std::string LookupErrorText(int code) { return win::ErrorText(static_cast<DWORD>(code)); }

}  // namespace limpera::platform
