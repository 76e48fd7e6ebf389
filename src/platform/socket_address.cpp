/*
 * Turns either end of a socket into numeric address text and a host-order port: ask() fetches the
 * raw address and addressOf() reads it by its family.
 */
#include <array>

#include "platform/socket.h"
#include "platform/socket_system.h"

namespace limpera::platform {
namespace {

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
  // Other families, such as AF_UNIX, have no ip and port to give.
  return std::nullopt;
}

template <class Get>
std::optional<SocketAddress> ask(SocketHandle sock, Get get) {
  // sockaddr_storage has room for both families; len goes in as that room and comes back as the
  // size of the address.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (get(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return addressOf(addr);
}

}  // namespace

std::optional<SocketAddress> PeerAddress(SocketHandle sock) { return ask(sock, ::getpeername); }
std::optional<SocketAddress> LocalAddress(SocketHandle sock) { return ask(sock, ::getsockname); }

}  // namespace limpera::platform
