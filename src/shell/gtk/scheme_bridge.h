#pragma once
// Answers the web view's custom-scheme requests with the program's handler.
#include <memory>

#include <webkit2/webkit2.h>

#include "shell/window_shell.h"

namespace limpera::shell {

// Registered on one web context for kScheme. Each request is read on the
// user-interface thread (method, headers, body), handled on a worker
// thread, and finished back on the user-interface thread; a streamed reply
// flows through a pipe the web view reads as it arrives. A request the
// page abandoned is finished all the same and WebKit drops it; its stream
// ends at the first write after the view closed the pipe.
class SchemeBridge {
 public:
  explicit SchemeBridge(ContentHandler handler);
  // Waits for every handler still running (Stop).
  ~SchemeBridge();
  SchemeBridge(const SchemeBridge&) = delete;
  SchemeBridge& operator=(const SchemeBridge&) = delete;

  // Registers the scheme on `context` (secure, CORS-enabled) and routes its
  // requests here. The bridge must outlive the context's use of it.
  void Register(WebKitWebContext* context);

  // Waits for the handlers in progress to return; their replies are then
  // dropped. Later requests are answered 503 at once. Any thread but a
  // worker.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace limpera::shell
