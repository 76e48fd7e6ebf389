#include "http/loopback_server.h"

#include <condition_variable>
#include <mutex>

#include "http/task_queue.h"
#include "platform/socket.h"

namespace limpera::http {
namespace {

// Only the request's header lines are time-limited (per read, 10 s). Event
// streams stay open, so there is no idle or read limit on them; writes to
// a client that stops reading give up after a while, so a stalled reader
// can never hold the server's close forever.
constexpr time_t kReadTimeoutSeconds = 10;
constexpr time_t kWriteTimeoutSeconds = 30;

}  // namespace

std::string DisplayAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

struct LoopbackServer::Impl {
  GuardedServer srv;
  int port = 0;
  std::string boundAddress;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;  // Serve() entered and not yet returned
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}

LoopbackServer::~LoopbackServer() { Close(); }

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::Launch(
    const std::string& host, int port, const std::function<void(GuardedServer&)>& mount) {
  std::unique_ptr<LoopbackServer> server(new LoopbackServer());
  auto& srv = server->impl_->srv;
  srv.new_task_queue = [] { return new GrowingTaskQueue(); };
  srv.set_read_timeout(kReadTimeoutSeconds, 0);
  srv.set_write_timeout(kWriteTimeoutSeconds, 0);
  // cpp-httplib closes a kept-alive connection after 5 requests by default;
  // the page polls every 2 s, so let a connection carry many more.
  srv.set_keep_alive_max_count(1000);
  // cpp-httplib sends the header block and the body in separate writes;
  // with Nagle's algorithm the body then waits for the client's delayed
  // ACK (about 40 ms per request).
  srv.set_tcp_nodelay(true);
  // An idle kept-alive connection is only noticed by cpp-httplib when its
  // keep-alive time runs out, and Close waits for it: keep that short.
  srv.set_keep_alive_timeout(2);
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second
  // process bind the same port silently; a port in use must be an error.
  srv.set_socket_options([](socket_t sock) { platform::PrepareExclusiveListener(sock); });
  mount(srv);

  const int bound = srv.Bind(host, port);
  if (bound < 0)
    return std::unexpected("listen tcp " + DisplayAddress(host, port) + ": " +
                           platform::ListenFailureReason(host, port));
  server->impl_->port = bound;
  server->impl_->boundAddress = srv.BoundAddress();
  return server;
}

std::string LoopbackServer::Origin() const {
  // The page is reached through a loopback name (the host check admits no
  // other). IPv4 any-address and loopback listeners answer on 127.0.0.1,
  // IPv6 ones on ::1; any other address is named as it was bound.
  const std::string& a = impl_->boundAddress;
  std::string host = "127.0.0.1";
  if (a == "::" || a == "::1") {
    host = "[::1]";
  } else if (!a.empty() && a != "0.0.0.0" && a != "127.0.0.1") {
    host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return "http://" + host + ":" + std::to_string(impl_->port);
}

std::string LoopbackServer::BoundAddress() const { return DisplayAddress(impl_->boundAddress, impl_->port); }

bool LoopbackServer::Loopback() const {
  const std::string& a = impl_->boundAddress;
  return a == "::1" || a.starts_with("127.");
}

int LoopbackServer::Port() const { return impl_->port; }

std::expected<void, std::string> LoopbackServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return {};
    impl_->serving = true;
  }
  const bool ok = impl_->srv.listen_after_bind();
  const std::string why = ok ? std::string() : platform::LastSocketErrorText();
  bool closed;
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    closed = impl_->closed;
  }
  impl_->cv.notify_all();
  if (ok || closed) return {};
  return std::unexpected("accept: " + why);
}

void LoopbackServer::Close() {
  std::unique_lock lock(impl_->mu);
  impl_->closed = true;
  // stop() only acts once the accept loop runs; Serve may be between
  // entering and starting it, so repeat until it has returned.
  while (impl_->serving) {
    lock.unlock();
    if (impl_->srv.is_running()) impl_->srv.stop();
    lock.lock();
    impl_->cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return !impl_->serving; });
  }
}

}  // namespace limpera::http
