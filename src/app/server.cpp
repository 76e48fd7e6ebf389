#include "app/server.h"

#include <httplib.h>

#include "http/httplib_adapter.h"
#include "http/loopback_server.h"
#include "api/front_door.h"

namespace limpera::app {

// Held by shared_ptr so that a shutdown callback can keep both parts alive while it closes them.
struct Server::Impl {
  std::shared_ptr<session::AppState> state;
  std::unique_ptr<http::LoopbackServer> listener;
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::expected<std::unique_ptr<Server>, std::string> Server::Launch(const std::string& host, int port,
                                                                   session::Stores stores,
                                                                   std::function<void()> onShutdown,
                                                                   run::RunOwner* runs) {
  auto impl = std::make_shared<Impl>();
  impl->state = session::NewAppState(std::move(stores));
  impl->state->SetOnShutdown(std::move(onShutdown));
  auto listener = http::LoopbackServer::Launch(host, port, [&](http::GuardedServer& srv) {
    const api::FrontDoor door{impl->state, api::Routes(), runs};
    http::Mount(srv, door);
    // A request refused on its head — wrong host, no token, a compressed
    // body — is answered before its body is read.
    srv.AnswerWithoutBodyWhen([door](const http::Request& head) { return door.RefusalBeforeBody(head).has_value(); });
  });
  if (!listener) return std::unexpected(listener.error());
  impl->listener = std::move(*listener);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::URL() const { return impl_->listener->Origin() + "/?t=" + impl_->state->Token(); }

std::string Server::BoundAddress() const { return impl_->listener->BoundAddress(); }

bool Server::Loopback() const { return impl_->listener->Loopback(); }

int Server::Port() const { return impl_->listener->Port(); }

const std::shared_ptr<session::AppState>& Server::State() const { return impl_->state; }

std::expected<void, std::string> Server::Serve() { return impl_->listener->Serve(); }

void Server::Close() {
  // The state goes first: the listener lets requests in progress finish, and an open event stream
  // could hold that up.
  impl_->state->BeginClosing();
  impl_->listener->Close();
}

std::function<void()> Server::CloseCallback() const {
  // Weak because the state may store this callback and Impl owns the state; a strong pointer would
  // form a cycle.
  std::weak_ptr<Impl> weak = impl_;
  return [weak] {
    if (auto impl = weak.lock()) Server(std::move(impl)).Close();
  };
}

}  // namespace limpera::app
