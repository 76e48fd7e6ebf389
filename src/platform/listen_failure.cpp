/*
 * Explains why a listening socket cannot be had by trying once more: it resolves host and port,
 * runs socket, bind and listen on each address found, and returns text for the last step that
 * failed.
 */
#include "platform/socket.h"
#include "platform/socket_system.h"

namespace limpera::platform {

std::string ListenFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return "lookup " + host + ": " + LookupErrorText(rc);
  // Remains the answer when no address fails this time, for instance because the port has been
  // freed meanwhile.
  std::string reason = "endereço indisponível";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    const auto sock = OpenSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (!sock) {
      reason = "socket: " + LastSocketErrorText();
      continue;
    }
    PrepareExclusiveListener(*sock);
    if (::bind(*sock, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0) {
      reason = "bind: " + LastSocketErrorText();
    } else if (::listen(*sock, 5) != 0) {
      reason = "listen: " + LastSocketErrorText();
    }
    // Closed even after a successful listen, so the probe does not keep the port.
    CloseSocket(*sock);
  }
  ::freeaddrinfo(res);
  return reason;
}

}  // namespace limpera::platform
