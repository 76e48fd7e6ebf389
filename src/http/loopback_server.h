#pragma once
// The lifecycle of the HTTP listener the page talks to: bind, serve until
// closed, close gracefully from any thread. What it serves is mounted by
// the caller; this knows nothing of the application.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http/guarded_server.h"

namespace limpera::http {

class LoopbackServer {
 public:
  // Sets up the listener's time limits and socket options, lets `mount`
  // install the routes, and binds host:port (port 0 = any free port; an
  // IPv6 literal is fine). Not serving yet. The error text names the
  // address and the system's reason.
  static std::expected<std::unique_ptr<LoopbackServer>, std::string> Launch(
      const std::string& host, int port, const std::function<void(GuardedServer&)>& mount);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>" for an IPv4 loopback or any-address listener,
  // "http://[::1]:…" for an IPv6 one, the bound address itself for any other.
  std::string Origin() const;
  // The listener's own address as bound, "ip:port" ("[ip]:port" for IPv6).
  std::string BoundAddress() const;
  // True when the listener is reachable from this machine only.
  bool Loopback() const;
  int Port() const;

  // Serves until Close(): no error then; otherwise the serving error. Call
  // once, from one thread (the serving task).
  std::expected<void, std::string> Serve();

  // Graceful shutdown with no deadline: the listener stops, idle
  // connections close, requests in progress finish. Waits until Serve has
  // returned when it was started. Safe from any thread except a request's
  // own task, and more than once.
  void Close();

 private:
  LoopbackServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "host:port", with the host in brackets when it is an IPv6 literal.
std::string DisplayAddress(const std::string& host, int port);

}  // namespace limpera::http
