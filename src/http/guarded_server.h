#pragma once
// cpp-httplib's server with the connection handling a server open to other
// processes needs: pipelined requests answered in order, a bound on how
// long one request may take to arrive, and a cap on the connections held.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "http/request.h"

namespace limpera::http {

struct ConnectionLimits {
  // Connections held at once by one client address, and by all clients.
  // A connection past either cap is answered 503 with "Connection: close"
  // and closed at once.
  std::size_t perClient = 64;
  std::size_t total = 512;
  // A request — line, headers and body — must arrive in full within this
  // time of its first byte, however steadily its bytes trickle in. Once it
  // has arrived, the reply (an event stream too) is not limited by it.
  std::chrono::milliseconds requestArrival{10'000};
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits = {});
  ~GuardedServer() override;

  // bind_to_port / bind_to_any_port (port 0), then the listener's backlog
  // raised to the system's usual maximum (SOMAXCONN). The bound port, or -1.
  int Bind(const std::string& host, int port);

  // The address the listener is bound to, as "ip" (IPv6 without brackets),
  // or empty before Bind.
  std::string BoundAddress() const;

  // Asked with the line and headers (Request::body empty) of every request
  // that carries a body, before a byte of it is read. When it says true —
  // the handler's answer does not depend on the body, as for a refusal —
  // the body is never read, stored or decompressed: the handler sees the
  // request with an empty one ("Content-Length: 0", no Transfer-Encoding,
  // no "Expect: 100-continue" answered), the reply carries
  // "Connection: close", and the connection closes after it (what the
  // client still sends is read away and dropped for a moment first, so the
  // close does not reset the reply away). Set before serving; called on
  // the connections' workers, concurrently.
  void AnswerWithoutBodyWhen(std::function<bool(const Request& head)> withoutBody);

 private:
  // One connection from accept to close, on a worker of the task queue.
  bool process_and_close_socket(socket_t sock) override;

  struct Counts;
  ConnectionLimits limits_;
  std::unique_ptr<Counts> counts_;
  std::function<bool(const Request&)> withoutBody_;
};

}  // namespace limpera::http
