#pragma once
// A loopback TCP relay in front of a test cluster. It can stop passing bytes
// on demand (a session opened through it then hangs in its next query until
// the relay thaws), and it tells what each connection made through it opened
// with: a new session, or a request to cancel another session's statement.
// Listens on 127.0.0.1 only.
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace limpera::testsupport {

// The first message a client sends on a new connection.
enum class Opening {
  Session,  // a startup message, or the request for TLS or GSS encryption that precedes one
  Cancel,   // a cancel request: no session is started, the server signals the named backend
  Other,    // fewer than eight bytes, or a code this relay does not know
};

// Names an opening in a test's failure message.
inline void PrintTo(Opening o, std::ostream* os) {
  *os << (o == Opening::Session ? "session" : o == Opening::Cancel ? "cancel" : "other");
}

class PgRelay {
 public:
  // Relays to upstreamHost:upstreamPort; null when no listener could be made.
  static std::unique_ptr<PgRelay> Start(const std::string& upstreamHost, int upstreamPort);
  ~PgRelay();
  PgRelay(const PgRelay&) = delete;
  PgRelay& operator=(const PgRelay&) = delete;

  int Port() const { return port_; }
  // Stops passing bytes, every connection kept open (no FIN, no RST; what
  // the peers send is still taken by the relay's sockets). Once it returns,
  // not a byte more goes through until Thaw.
  void Freeze();
  void Thaw() { frozen_ = false; }

  // What every connection accepted so far opened with, in order. A
  // connection is listed before any of its bytes reach the server.
  std::vector<Opening> Openings() const;

 private:
  PgRelay() = default;
  void acceptLoop();
  void pump(int from, int to);

  std::string upstreamHost_;
  int upstreamPort_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  // Held shared by a pump while it passes one read on, exclusively by Freeze.
  std::shared_mutex passing_;
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  std::vector<Opening> openings_;  // guarded by mu_
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace limpera::testsupport
