#include "app/server.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "http/guarded_server.h"
#include "http/httplib_adapter.h"
#include "http/task_queue.h"
#include "api/front_door.h"

namespace limpera::app {
namespace {

// Only the request's header lines are time-limited (per read, 10 s). Event
// streams stay open, so there is no idle or read limit on them; writes to
// a client that stops reading give up after a while, so a stalled reader
// can never hold the server's close forever.
constexpr time_t kReadTimeoutSeconds = 10;
constexpr time_t kWriteTimeoutSeconds = 30;

std::string displayAddress(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// cpp-httplib reports a failed bind as a bare false; redo the steps to
// learn why, for the error message.
std::string bindFailureReason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return std::string("lookup ") + host + ": " + ::gai_strerror(rc);
  std::string reason = "endereço indisponível";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      reason = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      reason = std::string("bind: ") + std::strerror(errno);
    } else if (::listen(fd, 5) != 0) {
      reason = std::string("listen: ") + std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return reason;
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<session::AppState> state;
  std::function<void()> onShutdown;
  http::GuardedServer srv;
  int port = 0;
  std::string boundAddress;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;  // Serve() entered and not yet returned
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::expected<std::unique_ptr<Server>, std::string> Server::Launch(const std::string& host, int port,
                                                                   std::function<void()> onShutdown) {
  auto impl = std::make_shared<Impl>();
  impl->state = session::NewAppState();
  impl->onShutdown = onShutdown;
  impl->state->SetOnShutdown(std::move(onShutdown));

  auto& srv = impl->srv;
  srv.new_task_queue = [] { return new http::GrowingTaskQueue(); };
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
  srv.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http::Mount(srv, api::FrontDoor{impl->state});

  const int bound = srv.Bind(host, port);
  if (bound < 0)
    return std::unexpected("listen tcp " + displayAddress(host, port) + ": " + bindFailureReason(host, port));
  impl->port = bound;
  impl->boundAddress = srv.BoundAddress();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const {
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
  return "http://" + host + ":" + std::to_string(impl_->port) + "/?t=" + impl_->state->Token();
}

std::string Server::BoundAddress() const { return displayAddress(impl_->boundAddress, impl_->port); }

bool Server::Loopback() const {
  const std::string& a = impl_->boundAddress;
  return a == "::1" || a.starts_with("127.");
}

int Server::Port() const { return impl_->port; }

const std::shared_ptr<session::AppState>& Server::State() const { return impl_->state; }

std::expected<void, std::string> Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return {};
    impl_->serving = true;
  }
  const bool ok = impl_->srv.listen_after_bind();
  bool closed;
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    closed = impl_->closed;
  }
  impl_->cv.notify_all();
  if (ok || closed) return {};
  return std::unexpected(std::string("accept: ") + std::strerror(errno));
}

void Server::Close() {
  std::unique_lock lock(impl_->mu);
  impl_->closed = true;
  impl_->state->BeginClosing();
  // stop() only acts once the accept loop runs; Serve may be between
  // entering and starting it, so repeat until it has returned.
  while (impl_->serving) {
    lock.unlock();
    if (impl_->srv.is_running()) impl_->srv.stop();
    lock.lock();
    impl_->cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return !impl_->serving; });
  }
}

std::function<void()> Server::CloseCallback() const {
  std::weak_ptr<Impl> weak = impl_;
  return [weak] {
    if (auto impl = weak.lock()) Server(std::move(impl)).Close();
  };
}

}  // namespace limpera::app
