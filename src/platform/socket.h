#pragma once
// The few socket operations the HTTP transport does itself, on the sockets
// its HTTP library hands it. A socket is the library's own handle type.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace limpera::platform {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;  // a file descriptor
#endif

struct SocketAddress {
  std::string ip;  // "127.0.0.1", "::1" (no brackets)
  int port = 0;
};

// The other end's and this end's address; nothing when the socket has none.
std::optional<SocketAddress> PeerAddress(SocketHandle sock);
std::optional<SocketAddress> LocalAddress(SocketHandle sock);

// True when bytes (or the end of the stream) can be read within `timeout`.
bool WaitReadable(SocketHandle sock, std::chrono::milliseconds timeout);
// True when a send would not block within `timeout`.
bool WaitWritable(SocketHandle sock, std::chrono::milliseconds timeout);
// True when the peer has closed its end or reset the connection, seen
// without waiting and without taking any byte that is waiting to be read.
bool PeerLeft(SocketHandle sock);

enum class Blocking { Wait, DontWait };

// One send or receive, retried when a signal interrupts it. A send to a
// peer that went away fails; it never ends the process. The byte count, 0
// when the peer closed (receive), negative on error.
std::ptrdiff_t SendSome(SocketHandle sock, const char* data, std::size_t size, Blocking blocking = Blocking::Wait);
std::ptrdiff_t ReceiveSome(SocketHandle sock, char* data, std::size_t size, Blocking blocking = Blocking::Wait);

// Ends the sending direction: the peer reads the end of the stream.
void ShutdownSending(SocketHandle sock);
// Ends both directions and closes the socket.
void ShutdownAndClose(SocketHandle sock);

// For a socket about to be bound as a listener: a port still in TIME_WAIT
// from an earlier run may be bound again, but no other live socket may
// share the port (a second program on it must be an error).
void PrepareExclusiveListener(SocketHandle sock);

// Raises a listening socket's queue of pending connections to the system's
// usual maximum, so a burst of connection attempts is not held back.
void RaiseListenBacklog(SocketHandle sock);

// Why listening on host:port fails, found by doing it again step by step:
// "lookup <host>: …", "socket: …", "bind: …" or "listen: …".
std::string ListenFailureReason(const std::string& host, int port);

// The text of the last socket error of this thread.
std::string LastSocketErrorText();

// A new socket that programs this process starts do not inherit; nothing
// when the system refuses one (LastSocketErrorText tells why).
std::optional<SocketHandle> OpenSocket(int family, int type, int protocol);
// Closes a socket without shutting its directions down first.
void CloseSocket(SocketHandle sock);
// The text of an error code of an address lookup (getaddrinfo).
std::string LookupErrorText(int code);

}  // namespace limpera::platform
