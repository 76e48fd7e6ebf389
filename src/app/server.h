#pragma once
// The HTTP server of the browser and headless modes.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "run/run_owner.h"
#include "session/app_state.h"

namespace limpera::app {

class Server {
 public:
  // Makes a fresh AppState (and so a new token) over `stores` with
  // `onShutdown` as its shutdown callback, and binds a TCP listener on host:port (port 0 = any
  // free port; an IPv6 literal is fine). Not serving yet. The error text
  // names the address and the system's reason. Runs are started on `runs`
  // (none: the start endpoint refuses), which must outlive the server.
  static std::expected<std::unique_ptr<Server>, std::string> Launch(const std::string& host, int port,
                                                                    session::Stores stores,
                                                                    std::function<void()> onShutdown,
                                                                    run::RunOwner* runs = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address that opens the page: "http://127.0.0.1:<port>/?t=<token>"
  // for an IPv4 loopback or any-address listener, "http://[::1]:…" for an
  // IPv6 one, the bound address itself for any other.
  std::string URL() const;
  // The listener's own address as bound, "ip:port" ("[ip]:port" for IPv6).
  std::string BoundAddress() const;
  // True when the listener is reachable from this machine only.
  bool Loopback() const;
  int Port() const;
  const std::shared_ptr<session::AppState>& State() const;

  // Serves until Close(): no error then; otherwise the serving error. Call
  // once, from one thread (the serving task).
  std::expected<void, std::string> Serve();

  // Graceful shutdown with no deadline: open event streams are ended, the
  // listener stops, idle connections close, requests in progress finish.
  // Waits until Serve has returned when it was started. Safe from any
  // thread except a request's own task, and more than once.
  void Close();

  // A callback that calls Close() while this Server exists and does
  // nothing afterwards: what the shutdown request is given.
  std::function<void()> CloseCallback() const;

 private:
  struct Impl;
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace limpera::app
