#pragma once
// Talking HTTP to a limpera process on 127.0.0.1 from a test.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace limpera::testsupport {

struct HttpReply {
  int status = 0;                            // 0 when the exchange failed
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;                         // why status is 0

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HeaderList = std::multimap<std::string, std::string>;

// One request on a fresh connection. `target` is the path with any query
// ("/api/meta?t=…"). A "Host" entry in `headers` replaces the default
// "127.0.0.1:<port>" (only the header changes: traffic stays on loopback).
HttpReply Request(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
                  const std::string& body = "", const std::string& contentType = "application/json",
                  std::chrono::seconds timeout = std::chrono::seconds(10));
inline HttpReply Get(int port, const std::string& target, const HeaderList& headers = {}) {
  return Request(port, "GET", target, headers);
}
inline HttpReply Post(int port, const std::string& target, const std::string& body, const HeaderList& headers = {}) {
  return Request(port, "POST", target, headers, body);
}

// A raw TCP connection to 127.0.0.1:port, for what a ready-made client
// hides: the exact bytes of a streamed reply, connections held open.
class RawConnection {
 public:
  // Check Connected(). `from`, when given, is the loopback address the
  // connection comes from (127.0.0.2, …), to appear as another client.
  explicit RawConnection(int port, const std::string& from = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Bounds every later Send: once the peer stops taking bytes, a Send fails
  // after this long instead of blocking.
  void SetSendTimeout(std::chrono::milliseconds timeout);
  // Small writes leave at once (TCP_NODELAY), for a client that sends a
  // request byte by byte.
  void SetNoDelay();
  // False once the peer stopped taking bytes (closed, reset, or the send
  // time-out ran out); a reply may still be readable.
  bool Send(const std::string& bytes);
  // Reads until `needle` has arrived (true), the peer closes or the time
  // runs out (false). Everything received so far is in Received().
  bool ReadUntil(const std::string& needle, std::chrono::milliseconds timeout);
  // The same with a test of everything received so far.
  bool ReadUntilDone(const std::function<bool(const std::string& received)>& done, std::chrono::milliseconds timeout);
  // Reads until the peer closes the connection (true) or the time runs out.
  bool ReadUntilClosed(std::chrono::milliseconds timeout);
  // True once a read saw the peer close or reset the connection.
  bool Closed() const { return closed_; }
  // Leaves with a reset instead of an orderly close, as a vanished client does.
  void Abort();
  const std::string& Received() const { return received_; }
  // The bytes after the reply's header block (empty until it arrived).
  std::string BodySoFar() const;
  // The same for a chunked reply: the payload of the chunks complete so far.
  std::string DechunkedBodySoFar() const;

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

}  // namespace limpera::testsupport
