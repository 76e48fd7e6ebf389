#include "http/guarded_server.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "http/httplib_adapter.h"
#include "platform/socket.h"

namespace limpera::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a connection waiting for its next request looks whether the
// server is stopping.
constexpr milliseconds kStopCheck{50};

using platform::SocketHandle;

// The connection as cpp-httplib's request parser reads and writes it. Unlike
// cpp-httplib's own stream, one lives as long as the connection, so bytes
// that arrived beyond the current request (pipelined requests) are kept for
// the next one instead of being dropped.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(SocketHandle sock, milliseconds readTimeout, milliseconds writeTimeout)
      : sock_(sock), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  // Waits up to `idle` for the first byte of the next request (at once when
  // one is buffered already), looking every kStopCheck whether `stopping()`.
  template <class Stopping>
  bool WaitForRequest(milliseconds idle, Stopping stopping) {
    if (buffered()) return true;
    const auto until = Clock::now() + idle;
    while (!stopping()) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      if (platform::WaitReadable(sock_, std::min(left, kStopCheck))) return true;
    }
    return false;
  }

  // A new request begins: from now on reads give up at `deadline`, and its
  // header block is watched for a Range header.
  void StartRequest(Clock::time_point deadline) {
    deadline_ = deadline;
    inHead_ = true;
    lineLen_ = 0;
  }

  bool is_readable() const override { return buffered() || waitReadable(); }

  // The current request did not arrive in time. cpp-httplib answers such a
  // request 400 and would keep the connection; it is closed instead.
  bool Late() const { return late_; }
  // The current request's header block never ended (cpp-httplib answered
  // what it had with 400): what follows on the connection cannot be framed.
  bool HeadUnfinished() const { return inHead_; }

  // What a streamed reply asks between its writes (cpp-httplib's sink): a
  // client that closed or reset its end no longer counts as writable, so a
  // silent stream learns it is abandoned. Writes themselves only wait for
  // room: a client that merely ended its sending side still gets its reply.
  bool is_writable() const override { return !platform::PeerLeft(sock_) && writable(); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      const ssize_t n = fill();
      if (n <= 0) return n;
    }
    if (inHead_ && lineLen_ == 0) hideRangeHeader();  // may read more and move the buffered bytes
    std::size_t n = std::min(size, len_ - off_);
    if (inHead_) {
      // Hand out the header block line by line, so every line start is seen.
      const char* nl = static_cast<const char*>(std::memchr(buf_.data() + off_, '\n', n));
      if (nl) n = static_cast<std::size_t>(nl - (buf_.data() + off_)) + 1;
      for (std::size_t i = 0; i < n; ++i) {
        const char c = buf_[off_ + i];
        if (c == '\n') {
          if (lineLen_ == 0) inHead_ = false;  // the blank line: the body follows
          lineLen_ = 0;
        } else if (c != '\r') {
          ++lineLen_;
        }
      }
    }
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writable()) return -1;
    return platform::SendSome(sock_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (auto a = platform::PeerAddress(sock_)) {
      ip = a->ip;
      port = a->port;
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (auto a = platform::LocalAddress(sock_)) {
      ip = a->ip;
      port = a->port;
    }
  }

  socket_t socket() const override { return sock_; }

 private:
  bool buffered() const { return off_ < len_; }
  bool writable() const { return platform::WaitWritable(sock_, writeTimeout_); }

  // Reads what the socket has into the empty buffer: the byte count, 0 when
  // the client closed, -1 on error or time-out.
  ssize_t fill() {
    if (!waitReadable()) return -1;
    const auto n = platform::ReceiveSome(sock_, buf_.data(), buf_.size());
    off_ = 0;
    len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
  }

  // Byte ranges are never served, however the header is written: a header
  // line "Range:" is renamed before cpp-httplib parses it (it would answer a
  // malformed one with 416, and a list of overlapping ranges with the body
  // many times over). Called at the start of a header line.
  void hideRangeHeader() {
    constexpr std::string_view kName = "range:";
    while (len_ - off_ < kName.size() && !std::memchr(buf_.data() + off_, '\n', len_ - off_)) {
      // Keep what is buffered, read more behind it.
      std::memmove(buf_.data(), buf_.data() + off_, len_ - off_);
      len_ -= off_;
      off_ = 0;
      if (!waitReadable()) return;
      const auto n = platform::ReceiveSome(sock_, buf_.data() + len_, buf_.size() - len_);
      if (n <= 0) return;
      len_ += static_cast<std::size_t>(n);
    }
    if (len_ - off_ < kName.size()) return;
    for (std::size_t i = 0; i < kName.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(buf_[off_ + i])) != kName[i]) return;
    buf_[off_] = 'X';
  }

  milliseconds readWait() const {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    return std::clamp(left, milliseconds(0), readTimeout_);
  }

  // A wait for request bytes, remembering when it failed for lack of time.
  bool waitReadable() const {
    if (platform::WaitReadable(sock_, readWait())) return true;
    if (Clock::now() >= deadline_) late_ = true;
    return false;
  }

  SocketHandle sock_;
  milliseconds readTimeout_;
  milliseconds writeTimeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::array<char, 4096> buf_{};
  std::size_t off_ = 0;
  std::size_t len_ = 0;
  mutable bool late_ = false;
  bool inHead_ = false;       // between the start of a request and its blank line
  std::size_t lineLen_ = 0;   // bytes of the current header line so far, CR/LF aside
};

// Ends the sending side and reads away what the client still sends, for
// at most `linger` or until it closes: a close with unread bytes would be
// a reset, which can make the client drop the reply it was sent.
void finishSending(SocketHandle sock, milliseconds linger) {
  platform::ShutdownSending(sock);
  std::array<char, 4096> sink{};
  const auto until = Clock::now() + linger;
  while (Clock::now() < until && platform::WaitReadable(sock, milliseconds(50))) {
    if (platform::ReceiveSome(sock, sink.data(), sink.size(), platform::Blocking::DontWait) <= 0) break;
  }
}

// A reply for a connection over the cap, written without waiting on a
// client that does not read, then the connection is closed.
void refuse(SocketHandle sock) {
  static constexpr std::string_view kBody = R"({"error":"conexões demais"})";
  const std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
                            "Content-Length: " + std::to_string(kBody.size()) +
                            "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + std::string(kBody);
  platform::SendSome(sock, reply.data(), reply.size(), platform::Blocking::DontWait);
  finishSending(sock, milliseconds(200));
}

// How long a connection whose request body was left unread goes on reading
// it away after the reply. The bytes go nowhere, so this costs no memory;
// the bound keeps a client that never stops sending from holding a worker.
constexpr milliseconds kUnreadBodyLinger{1000};

// Whether a body follows this header block: one announced by its length
// or as chunks, whatever the method (cpp-httplib does not read one after a
// GET, and would take it for the next request), or, for the methods that
// carry one, a body without a length, which cpp-httplib reads up to the end
// of the connection.
bool bodyFollows(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    return length.empty() || length.find_first_not_of('0') != std::string::npos;
  }
  static constexpr std::string_view kWithBody[] = {"POST", "PUT", "PATCH", "DELETE", "PRI"};
  return std::find(std::begin(kWithBody), std::end(kWithBody), req.method) != std::end(kWithBody);
}

// The request as one announcing an empty body: cpp-httplib then reads
// nothing after the header block (it would otherwise store the body,
// inflating it first when it is compressed), sends no "100 Continue", and
// its reply says "Connection: close".
void leaveBodyUnread(httplib::Request& req) {
  for (const char* name : {"Content-Length", "Transfer-Encoding", "Expect", "Connection"}) req.headers.erase(name);
  req.set_header("Content-Length", "0");
  req.set_header("Connection", "close");
}

}  // namespace

struct GuardedServer::Counts {
  std::mutex mu;
  std::map<std::string, std::size_t> perClient;
  std::size_t total = 0;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits), counts_(std::make_unique<Counts>()) {}

GuardedServer::~GuardedServer() = default;

int GuardedServer::Bind(const std::string& host, int port) {
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound < 0) return -1;
  // cpp-httplib listens with a backlog of 5: a burst of connection attempts
  // then waits on SYN retries for seconds.
  platform::RaiseListenBacklog(svr_sock_);
  return bound;
}

void GuardedServer::AnswerWithoutBodyWhen(std::function<bool(const Request& head)> withoutBody) {
  withoutBody_ = std::move(withoutBody);
}

std::string GuardedServer::BoundAddress() const {
  if (svr_sock_ == INVALID_SOCKET) return {};
  auto a = platform::LocalAddress(svr_sock_);
  return a ? a->ip : std::string();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const auto peer = platform::PeerAddress(sock);
  const std::string client = peer ? peer->ip : "";

  bool admitted = false;
  {
    std::lock_guard lock(counts_->mu);
    auto& mine = counts_->perClient[client];
    if (mine < limits_.perClient && counts_->total < limits_.total) {
      ++mine;
      ++counts_->total;
      admitted = true;
    } else if (mine == 0) {
      counts_->perClient.erase(client);
    }
  }
  bool ret = false;
  if (!admitted) {
    refuse(sock);
  } else {
    ConnectionStream strm(sock, milliseconds(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                          milliseconds(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    bool bodyUnread = false;
    // Runs once the header block is parsed, before cpp-httplib looks at the
    // body.
    const auto beforeBody = [this, &bodyUnread](httplib::Request& req) {
      if (!withoutBody_ || !bodyFollows(req) || !withoutBody_(FromHttplib(req))) return;
      bodyUnread = true;
      leaveBodyUnread(req);
    };
    for (auto left = keep_alive_max_count_; left > 0; --left) {
      if (!strm.WaitForRequest(milliseconds(keep_alive_timeout_sec_ * 1000), stopping)) break;
      strm.StartRequest(Clock::now() + limits_.requestArrival);
      bool closed = false;
      // The last request a connection may carry is answered with
      // "Connection: close", as cpp-httplib does.
      ret = process_request(strm, left == 1, closed, beforeBody);
      // What follows an unread body cannot be framed: the rest of the
      // connection is that body, whatever it looks like.
      if (bodyUnread) {
        finishSending(sock, kUnreadBodyLinger);
        break;
      }
      if (!ret || closed || strm.Late() || strm.HeadUnfinished()) break;
    }
    std::lock_guard lock(counts_->mu);
    --counts_->total;
    if (auto it = counts_->perClient.find(client); it != counts_->perClient.end() && --it->second == 0)
      counts_->perClient.erase(it);
  }
  platform::ShutdownAndClose(sock);
  return ret;
}

}  // namespace limpera::http
