#pragma once
// cpp-httplib's server with the connection handling a server open to other
// processes needs: pipelined requests answered in order, a bound on how
// long one request may take to arrive, and a cap on the connections held.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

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

 private:
  // One connection from accept to close, on a worker of the task queue.
  bool process_and_close_socket(socket_t sock) override;

  struct Counts;
  ConnectionLimits limits_;
  std::unique_ptr<Counts> counts_;
};

}  // namespace limpera::http
