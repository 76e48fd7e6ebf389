#include "shell/gtk/scheme_bridge.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "http/task_queue.h"
#include "shell/gtk/scheme_request.h"

namespace limpera::shell {
namespace {

// A reference held on a GObject, dropped on destruction (on the
// user-interface thread: WebKit objects must be finalized there).
template <class T>
class Ref {
 public:
  // Takes over a reference the caller already holds.
  static Ref Adopt(T* object) { return Ref(object); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }

 private:
  explicit Ref(T* object) : object_(object) {}
  T* object_;
};

http::Headers readHeaders(WebKitURISchemeRequest* request) {
  http::Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) out.emplace(name, value);
  return out;
}

// The body WebKit hands over is already in memory; it is read whole here
// (the first kMaxKeptBody bytes kept, the rest drained) so the worker never
// touches a WebKit object.
std::string readBody(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buf[16384];
  for (;;) {
    const gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    const std::size_t room = http::kMaxKeptBody - std::min(body.size(), http::kMaxKeptBody);
    body.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  }
  g_object_unref(stream);
  return body;
}

http::Response internalError() {
  http::Response r;
  r.status = 500;
  r.headers.emplace("Content-Type", "text/plain; charset=utf-8");
  r.body = "{\"error\":\"Falha interna\"}\n";
  return r;
}

// Writes a streamed body into the pipe the web view reads from.
class PipeWriter : public http::StreamWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view bytes) override {
    while (!failed_ && !bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;  // EPIPE: the view closed its end (page gone)
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return !failed_;
  }
  bool Flush() override { return !failed_; }
  // The bridge cancels abandoned requests on its own; short of a failed
  // write, the pipe does not say whether the view still reads.
  bool ClientGone() override { return failed_; }

 private:
  int fd_;
  bool failed_ = false;
};

// What the worker hands back to the user-interface thread.
struct Reply {
  explicit Reply(Ref<WebKitURISchemeRequest> r) : request(std::move(r)) {}
  Ref<WebKitURISchemeRequest> request;
  int status = 200;
  http::Headers headers;
  GInputStream* body = nullptr;  // owned
  gint64 length = -1;
};

void finish(Reply& reply) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(reply.body, reply.length);
  const char* phrase = soup_status_get_phrase(static_cast<guint>(reply.status));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), phrase ? phrase : "");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0) continue;
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  // After a reload or navigation WebKit has stopped this request and
  // ignores the answer; the reference kept it valid until now.
  webkit_uri_scheme_request_finish_with_response(reply.request.get(), response);
  g_object_unref(response);
}

// Runs `reply` through finish() on the user-interface thread.
void finishOnMainThread(std::unique_ptr<Reply> reply) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        finish(*static_cast<Reply*>(data));
        return G_SOURCE_REMOVE;
      },
      reply.release(),
      [](gpointer data) {
        auto* r = static_cast<Reply*>(data);
        if (r->body) g_object_unref(r->body);
        delete r;
      });
}

GInputStream* memoryStream(std::string&& body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

}  // namespace

struct SchemeBridge::State {
  ContentHandler handler;
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  http::GrowingTaskQueue workers;

  // Worker side: handle, then send the reply (whole, or its stream).
  // `request` carries a reference that the reply takes over.
  void serve(WebKitURISchemeRequest* request, http::Request req) {
    auto reply = std::make_unique<Reply>(Ref<WebKitURISchemeRequest>::Adopt(request));
    http::Response res;
    try {
      res = handler(req);
    } catch (...) {
      res = internalError();
    }
    reply->status = res.status;
    reply->headers = std::move(res.headers);
    if (!res.stream) {
      reply->length = static_cast<gint64>(res.body.size());
      reply->body = memoryStream(std::move(res.body));
      finishOnMainThread(std::move(reply));
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      reply->status = 500;
      reply->body = memoryStream({});
      reply->length = 0;
      finishOnMainThread(std::move(reply));
      return;
    }
    reply->body = g_unix_input_stream_new(fds[0], TRUE);
    finishOnMainThread(std::move(reply));
    PipeWriter writer(fds[1]);
    try {
      res.stream(writer);
    } catch (...) {
    }
    ::close(fds[1]);
  }
};

SchemeBridge::SchemeBridge(ContentHandler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
}

SchemeBridge::~SchemeBridge() { Stop(); }

void SchemeBridge::Register(WebKitWebContext* context) {
  const std::string scheme(kScheme);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The context holds a reference to the state through the destroy notify,
  // so a late request never sees freed memory.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        auto state = *static_cast<std::shared_ptr<State>*>(data);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        http::Request req = RequestFromScheme(method ? method : "GET", webkit_uri_scheme_request_get_uri(request),
                                              readHeaders(request), readBody(request));
        {
          std::lock_guard lock(state->mu);
          if (!state->stopped) {
            g_object_ref(request);
            state->workers.enqueue(
                [state, request, req = std::move(req)]() mutable { state->serve(request, std::move(req)); });
            return;
          }
        }
        auto reply = std::make_unique<Reply>(Ref<WebKitURISchemeRequest>::Adopt(
            static_cast<WebKitURISchemeRequest*>(g_object_ref(request))));
        reply->status = 503;
        reply->body = memoryStream({});
        reply->length = 0;
        finish(*reply);
        g_object_unref(reply->body);
      },
      new std::shared_ptr<State>(state_), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
}

void SchemeBridge::Stop() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->workers.shutdown();
}

}  // namespace limpera::shell
