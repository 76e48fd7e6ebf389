#include "http/httplib_adapter.h"

#include <memory>

namespace limpera::http {
namespace {

// Bodies past this size are refused by cpp-httplib itself (413) before the
// handler runs; anything between 1,000,001 bytes and this reaches the
// handler truncated and reads as "too big".
constexpr std::size_t kTransportBodyLimit = 8 * 1024 * 1024;

bool sameName(std::string_view a, std::string_view b) {
  const CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

class SinkWriter : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::string_view bytes) override {
    if (failed_) return false;
    if (!sink_.write(bytes.data(), bytes.size())) failed_ = true;
    return !failed_;
  }
  // cpp-httplib writes straight to the socket; nothing is held back.
  bool Flush() override { return !failed_; }
  // The sink's check looks at the socket: writable, and not closed or reset
  // by the peer (a peek that reads nothing).
  bool ClientGone() override {
    if (!failed_ && sink_.is_writable && !sink_.is_writable()) failed_ = true;
    return failed_;
  }

 private:
  httplib::DataSink& sink_;
  bool failed_ = false;
};

void toHttplib(Response&& in, httplib::Response& out) {
  out.status = in.status;
  std::string contentType;
  for (auto& [name, value] : in.headers) {
    if (sameName(name, "Content-Type")) {
      contentType = value;
      continue;
    }
    // cpp-httplib computes Content-Length itself from the body it sends.
    if (sameName(name, "Content-Length")) continue;
    out.set_header(name, value);
  }
  if (in.stream) {
    auto stream = std::make_shared<std::function<void(StreamWriter&)>>(std::move(in.stream));
    // Chunked, so the client sees where the body ends without the
    // connection having to close.
    out.set_chunked_content_provider(contentType, [stream](std::size_t, httplib::DataSink& sink) {
      SinkWriter writer(sink);
      try {
        (*stream)(writer);
      } catch (...) {
      }
      sink.done();
      return true;
    });
    return;
  }
  if (!contentType.empty()) out.set_header("Content-Type", contentType);
  out.body = std::move(in.body);
}

}  // namespace

Request FromHttplib(const httplib::Request& req) {
  Request out;
  out.method = req.method;
  out.path = req.path;
  for (const auto& [k, v] : req.params) out.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) out.headers.emplace(k, v);
  out.body = req.body.size() > kMaxKeptBody ? req.body.substr(0, kMaxKeptBody) : req.body;
  return out;
}

void Mount(httplib::Server& server, Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto serve = [shared](const httplib::Request& req, httplib::Response& res) {
    // cpp-httplib compresses replies whenever the client accepts it; the
    // request is ours (a local object of the server loop), so dropping the
    // header here turns that off for this exchange.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    // Likewise byte ranges: every reply is sent whole, so a request naming
    // many overlapping ranges cannot multiply a body.
    const_cast<httplib::Request&>(req).ranges.clear();
    Response reply;
    try {
      reply = (*shared)(FromHttplib(req));
    } catch (...) {
      reply.status = 500;
      reply.headers.emplace("Content-Type", "text/plain; charset=utf-8");
      reply.body = "{\"error\":\"Falha interna\"}\n";
    }
    toHttplib(std::move(reply), res);
  };
  const std::string any = ".*";
  server.Get(any, serve);
  server.Post(any, serve);
  server.Put(any, serve);
  server.Patch(any, serve);
  server.Delete(any, serve);
  server.Options(any, serve);
  server.set_payload_max_length(kTransportBodyLimit);
}

}  // namespace limpera::http
