#include "support/door_fuzz.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <thread>

#include "support/http_client.h"

namespace limpera::testsupport {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- reading the replies back ----

std::optional<std::size_t> hexSize(std::string_view s) {
  // Reads the leading hex digits and stops at the first other character, so "2;ext=1" gives 2. No
  // digit at all gives nullopt.
  std::size_t v = 0, digits = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) break;
    // Twelve digits are 48 bits, so neither v nor the offsets the caller adds to it can wrap a
    // 64-bit size_t.
    if (++digits > 12) return std::nullopt;
    v = v * 16 + static_cast<std::size_t>(d);
  }
  if (digits == 0) return std::nullopt;
  return v;
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower is undefined for negative values other than
  // EOF, which a plain char above 0x7f can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The statuses of the complete replies at the start of `bytes`, in order.
std::vector<int> parseReplies(std::string_view bytes) {
  std::vector<int> statuses;
  while (bytes.starts_with("HTTP/1.")) {
    const auto headEnd = bytes.find("\r\n\r\n");
    // The status is the three characters at offset 9, as in "HTTP/1.1 200", so at least 12 bytes
    // are needed. A head still without its blank line ends the parse and is not counted.
    if (headEnd == std::string_view::npos || bytes.size() < 12) break;
    const int status = std::atoi(std::string(bytes.substr(9, 3)).c_str());
    // Header names have no fixed case, so the searches below run on a lower-case copy. Their
    // leading line break keeps them from matching in the middle of another header.
    const std::string head = lowerCopy(bytes.substr(0, headEnd));
    std::string_view rest = bytes.substr(headEnd + 4);
    if (status >= 100 && status < 200) {  // interim ("100 Continue"): no body, the reply follows
      bytes = rest;
      continue;
    }
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      bool done = false;
      // Steps over one chunk a turn: size line, data and the line break after it. For
      // "5\r\nhello\r\n0\r\n\r\n" the first turn drops 1 + 2 + 5 + 2 = 10 bytes, the second finds
      // size 0, drops the last 5 and ends the body.
      while (!done) {
        const auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) return statuses.push_back(status), statuses;  // stream cut: count it
        const auto size = hexSize(rest.substr(0, eol));
        // A size line that is not hex leaves no way to find the end of the body, so this reply is
        // not counted and parsing stops with those before it.
        if (!size) return statuses;
        if (rest.size() < eol + 2 + *size + 2) return statuses.push_back(status), statuses;
        rest.remove_prefix(eol + 2 + *size + 2);
        done = *size == 0;
      }
    } else if (auto cl = head.find("\r\ncontent-length: "); cl != std::string::npos) {
      // 18 is the length of the searched text with its line break, so the number starts right
      // there; strtoull stops at the end of the header line.
      const std::size_t n = std::strtoull(head.c_str() + cl + 18, nullptr, 10);
      // Unlike a chunked reply, one with a stated length counts only when its whole body is in;
      // readReplies therefore goes on reading.
      if (rest.size() < n) break;
      rest.remove_prefix(n);
    } else {
      rest = {};  // the body runs to the close
    }
    statuses.push_back(status);
    bytes = rest;
  }
  return statuses;
}

// Which of the fuzzer's connections the server may still hold: those open,
// and event streams closed within the server's lag (a stream is noticed gone
// only between its events; any other connection's close ends the server's
// wait for it at once). A 503 is the connection cap working only when this
// count had passed the cap.
class Ledger {
 public:
  // The lag is how long a closed event stream still counts as held.
  explicit Ledger(milliseconds lag) : lag_(lag) {}
  // Records a connection opened now; returns how many the server may have
  // held at that moment, this one included.
  int Open() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // Old entries are dropped only here, as this is the only place the count is read. With 3
    // connections open and 2 streams closed within the lag, the next one opened gets 4 + 2 = 6.
    std::erase_if(closed_, [&](Clock::time_point t) { return now - t > lag_; });
    ++open_;
    return open_ + static_cast<int>(closed_.size());
  }
  void Close(bool stream) {
    std::lock_guard lock(mu_);
    // Must be called once for each Open, or the count drifts and 503 replies are judged wrongly.
    --open_;
    if (stream) closed_.push_back(Clock::now());
  }

 private:
  std::mutex mu_;
  milliseconds lag_;
  int open_ = 0;
  std::vector<Clock::time_point> closed_;
};

// A loopback connection with the controls a fuzzer needs (bounded sends,
// small writes sent at once), entered in the ledger while it lives.
struct Connection {
  // The ledger is held by reference and must outlive the connection.
  Connection(const DoorFuzzOptions& o, Ledger& ledger, bool stream = false) : ledger(ledger), stream(stream) {
    // Entered before connecting, so that the ledger counts the connection no later than the server
    // can see it.
    heldAtOpen = ledger.Open();
    raw = std::make_unique<RawConnection>(o.port);
    // A failed connection stays in the ledger until the destructor takes it out, so the two calls
    // still pair up.
    if (!raw->Connected()) return;
    raw->SetSendTimeout(o.perRequest);
    raw->SetNoDelay();
  }
  ~Connection() {
    // The socket goes first and the ledger entry after it. The other way round, another thread
    // could open a connection and get a count that leaves this one out while the server still
    // holds it.
    raw.reset();
    ledger.Close(stream);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool Connected() const { return raw->Connected(); }
  RawConnection* operator->() const { return raw.get(); }
  RawConnection& operator*() const { return *raw; }

  Ledger& ledger;
  const bool stream;
  std::unique_ptr<RawConnection> raw;
  int heldAtOpen = 0;
};

// Reads until `want` complete replies arrived or the peer closed or reset
// the connection (true for both), or the time ran out (false).
bool readReplies(RawConnection& s, std::size_t want, milliseconds timeout) {
  // The predicate parses the received text from its start at each call, as parseReplies keeps no
  // state between calls.
  return s.ReadUntilDone([&](const std::string& got) { return parseReplies(got).size() >= want; }, timeout) || s.Closed();
}

// ---- making requests ----

struct Case {
  std::string bytes;
  // Empty means that no order is checked and a single reply is waited for.
  std::vector<int> inOrder;  // pipelined: the statuses expected, in this order
};

class Generator {
 public:
  Generator(std::uint64_t seed, const std::string& token) : rng_(seed), token_(token) {}

  Case Next() {
    switch (pick(9)) {
      case 0: return {garbage(), {}};
      case 1: return {badRequestLine(), {}};
      case 2: return {badHeaders(), {}};
      case 3: return {lyingLength(), {}};
      case 4: return {chunked(), {}};
      case 5: return pipelined();
      case 6: return {jsonToRoute(), {}};
      case 7: return {compressed(), {}};
      default: return {mutated(), {}};
    }
  }

  // A well-formed request, for the slow clients.
  std::string Plain() { return head("GET", "/api/state", true) + "\r\n"; }

 private:
  std::mt19937_64 rng_;
  const std::string& token_;

  // n must be at least 1: the bounds are inclusive, and 0 - 1 would wrap to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::size_t sizeUpTo(std::size_t n) {
    // Mostly small, now and then large: lengths drawn on a log scale.
    const double e = std::uniform_real_distribution<double>(0, std::log2(static_cast<double>(n) + 1))(rng_);
    // The exponent is never negative, so the power is at least 1 and the subtraction cannot wrap.
    // For n = 4096 the exponent runs from 0 to about 12, so about half the lengths are below 64.
    return static_cast<std::size_t>(std::exp2(e)) - 1;
  }
  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(pick(256));
    return s;
  }
  template <class T, std::size_t N>
  const T& oneOf(const T (&items)[N]) { return items[pick(N)]; }

  // Leaves out the blank line that ends the headers, so callers can add headers of their own; they
  // must add that line too.
  std::string head(std::string_view method, std::string_view target, bool token) {
    std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (token) s += "X-Auth-Token: " + token_ + "\r\n";
    return s;
  }

  // The blank line at the end gives the server an end of headers to find in the noise.
  std::string garbage() { return bytes(sizeUpTo(4096)) + "\r\n\r\n"; }

  std::string badRequestLine() {
    // The whole table is built at each call, so the random lengths in it are drawn whichever line
    // is picked. The line with a NUL in it needs an explicit length, as a plain literal would end
    // at the NUL.
    const std::string lines[] = {
        "GET\r\n",
        "GET / HTTP/1.1 extra\r\n",
        " / HTTP/1.1\r\n",
        "GET  /  HTTP/1.1\r\n",
        "GET / HTTP/9.9\r\n",
        "GET / HTTP/1.1",
        std::string("G\0T / HTTP/1.1\r\n", 17),
        "GET /" + std::string(sizeUpTo(70000), 'A') + " HTTP/1.1\r\n",
        "GET /api/state?" + [&] { std::string q; for (std::size_t i = sizeUpTo(5000); i; --i) q += "x=&"; return q; }() + " HTTP/1.1\r\n",
        "GET %zz HTTP/1.1\r\n",
        "GET /api/reports/%2e%2e%2f%2e%2e%2fetc%2fpasswd HTTP/1.1\r\n",
        "GET http://127.0.0.1/api/meta HTTP/1.1\r\n",
        "GET * HTTP/1.1\r\n",
        "CONNECT 127.0.0.1:80 HTTP/1.1\r\n",
        "get / http/1.1\r\n",
        "\r\n\r\nGET / HTTP/1.1\r\n",
        "GET /\t HTTP/1.1\r\n",
        "GET / HTTP/1.0\r\n",
        "GET /api/events HTTP/1.0\r\n",
        "DELETE /api/state HTTP/1.1\r\n",
        "OPTIONS * HTTP/1.1\r\n",
    };
    std::string s = oneOf(lines);
    // Half the requests carry a good Host and token, so the odd request line also gets tried where
    // those two are in order.
    if (pick(2)) s += "Host: 127.0.0.1\r\nX-Auth-Token: " + token_ + "\r\n";
    return s + "\r\n";
  }

  std::string badHeaders() {
    std::string s = pick(2) ? "GET /api/state HTTP/1.1\r\n" : "POST /api/select HTTP/1.1\r\n";
    // Each entry brings its own Host and token, or leaves them out, since the request line above
    // has neither. The blank line is added after the pick.
    const std::string extra[] = {
        "X-Auth-Token: " + token_ + "\r\n",                               // no Host at all
        "Host: 127.0.0.1\r\nHost: evil.example\r\nX-Auth-Token: " + token_ + "\r\n",
        "Host:\r\nX-Auth-Token: " + token_ + "\r\n",
        "Host: 127.0.0.1\r\nNoColonHere\r\n",
        "Host: 127.0.0.1\r\nBad Name: x\r\n",
        "Host: 127.0.0.1\r\nX-Folded: a\r\n b\r\n",
        "Host: 127.0.0.1\r\nX-Long: " + std::string(sizeUpTo(200000), 'v') + "\r\n",
        "Host: 127.0.0.1\r\n" + [&] { std::string h; for (std::size_t i = sizeUpTo(3000); i; --i) h += "X-" + std::to_string(i) + ": y\r\n"; return h; }(),
        std::string("Host: 127.0.0.1\r\nX-Nul: a\0b\r\n", 30),
        "Host: 127.0.0.1\nX-Auth-Token: " + token_ + "\n",
        "Host: 127.0.0.1\r\nX-Auth-Token: " + std::string(sizeUpTo(100000), 'T') + "\r\n",
        "Host: 127.0.0.1\r\nX-Auth-Token: wrong\r\nX-Auth-Token: " + token_ + "\r\n",
        "Host: 127.0.0.1\r\nX-Auth-Token: " + token_ + "\r\nContent-Type: \xff\xfe\r\n",
        "Host: [::1]:80\r\nX-Auth-Token: " + token_ + "\r\n",
        "Host: 127.0.0.1\r\nX-Auth-Token: " + token_ + "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n",
        "Host: 127.0.0.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n",
        "Host: 127.0.0.1\r\n" + bytes(sizeUpTo(300)) + "\r\n",
    };
    return s + oneOf(extra) + "\r\n";
  }

  std::string lyingLength() {
    const std::string body = R"({"dbname":"postgres","threshold":"1.5"})";
    std::string s = head("POST", oneOf({std::string("/api/select"), std::string("/api/run"), std::string("/api/reports/delete")}), true);
    // The body is 39 bytes long. Case 0 promises at least 40, so the server waits for bytes that
    // do not come. Case 1 promises 5, so the rest of the body reads as the start of another
    // request. Case 7 and the default state their true lengths, 6 + 999993 + 2 = 1000001 and
    // 2000000, and test size alone.
    switch (pick(9)) {
      case 0: return s + "Content-Length: " + std::to_string(body.size() + 1 + sizeUpTo(100000)) + "\r\n\r\n" + body;
      case 1: return s + "Content-Length: 5\r\n\r\n" + body + "GARBAGE / HTTP/1.1\r\n\r\n";
      case 2: return s + "Content-Length: -1\r\n\r\n" + body;
      case 3: return s + "Content-Length: abc\r\n\r\n" + body;
      case 4: return s + "Content-Length: 1e3\r\n\r\n" + body;
      case 5: return s + "Content-Length: 2\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      case 6: return s + "Content-Length: 99999999999999999999999\r\n\r\n" + body;
      case 7: return s + "Content-Length: 1000001\r\n\r\n{\"a\":\"" + std::string(999993, 'x') + "\"}";
      default: return s + "Content-Length: 2000000\r\n\r\n" + std::string(2000000, ' ');
    }
  }

  std::string chunked() {
    std::string s = head("POST", "/api/select", true) + "Transfer-Encoding: chunked\r\n";
    // Case 0 is well formed and carries {"a":1}. Case 2 has a size beyond 64 bits, case 3 lacks
    // the closing chunk, and case 5 gives a Content-Length as well. The default promises hex 10,
    // that is 16 bytes, of which only 9 follow.
    switch (pick(8)) {
      case 0: return s + "\r\n4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n";
      case 1: return s + "\r\nzz\r\n{}\r\n0\r\n\r\n";
      case 2: return s + "\r\nffffffffffffffffffff\r\n{}\r\n0\r\n\r\n";
      case 3: return s + "\r\n2\r\n{}\r\n";
      case 4: return s + "\r\n2;ext=1\r\n{}\r\n0\r\nTrailer: x\r\n\r\n";
      case 5: return s + "Content-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
      case 6: return head("POST", "/api/select", true) + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
      default: return s + "\r\n10\r\n{}\r\n0\r\n\r\n";
    }
  }

  // A body the server must refuse unread, whatever it holds and however it
  // is framed, with the token or without.
  std::string compressed() {
    const std::string encodings[] = {"gzip", "deflate", "br", "x-gzip", "identity", "GZIP, deflate", ""};
    const std::string targets[] = {"/api/select", "/api/run", "/"};
    const std::string s = head("POST", oneOf(targets), pick(2) == 1) + "Content-Encoding: " + oneOf(encodings) + "\r\n";
    const std::string body = bytes(sizeUpTo(200000));
    char size[32];
    std::snprintf(size, sizeof size, "%zx", body.size());
    switch (pick(4)) {
      case 0: return s + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
      case 1: return s + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      case 2: return s + "Content-Length: " + std::to_string(body.size() + 1 + sizeUpTo(100000)) + "\r\n\r\n" + body;
      default: return s + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
  }

  Case pipelined() {
    struct Step {
      std::string bytes;
      int status;
    };
    // The statuses depend on the order in which the server makes its checks: an unknown path
    // without a token is 404 and not 401, and a foreign Host without a token is 403. A change to
    // that order needs a change here.
    const Step steps[] = {
        {head("GET", "/api/meta", true) + "\r\n", 200},
        {head("GET", "/api/state", true) + "\r\n", 200},
        {head("GET", "/nope", false) + "\r\n", 404},
        {head("GET", "/api/meta", false) + "\r\n", 401},
        {head("POST", "/api/cancel", true) + "Content-Length: 2\r\n\r\n{}", 200},
        {"GET /api/meta HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
        {"OPTIONS /api/meta HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
    };
    Case c;
    // Two to five requests, drawn with repeats, go out as one block of bytes.
    for (std::size_t n = 2 + pick(4); n; --n) {
      const auto& s = oneOf(steps);
      c.bytes += s.bytes;
      c.inOrder.push_back(s.status);
    }
    return c;
  }

  std::string json(int depth) {
    // Only the first five cases, which do not nest, are open below depth 4, so the recursion ends
    // at depth 5 at the latest.
    switch (depth > 4 ? pick(5) : pick(8)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      // The two 19-digit values lie one step outside the range of a signed 64-bit integer, and
      // 1e999 is too large for a double.
      case 2: return oneOf({std::string("0"), std::string("-0"), std::string("1e999"), std::string("-1e-999"),
                            std::string("9223372036854775808"), std::string("-9223372036854775809"),
                            std::string("1.5"), std::string("123456789012345678901234567890")});
      // The backslashes are doubled so that the escapes reach the server as JSON text. One entry
      // is a lone surrogate, another is not valid UTF-8.
      case 3: return "\"" + oneOf({std::string(""), std::string("public.t"), std::string("a\\u0000b"),
                                   std::string("\\ud800"), std::string("\xc3\x28"), std::string("1.5"),
                                   std::string("\\\"; DROP TABLE x; --"), std::string(sizeUpTo(5000), 'n')}) + "\"";
      case 4: return "\"" + std::to_string(static_cast<long long>(rng_())) + "\"";
      case 5: {
        std::string s = "[";
        for (std::size_t n = pick(4); n; --n) s += json(depth + 1) + (n > 1 ? "," : "");
        return s + "]";
      }
      default: {
        const char* keys[] = {"dbname", "threshold", "min_dead", "max_cycles", "quick", "reindex", "table", "id", "x"};
        std::string s = "{";
        // Keys are drawn independently, so an object can hold the same key twice. The comma is
        // left out after the last member, where n is 1.
        for (std::size_t n = pick(5); n; --n) s += "\"" + std::string(oneOf(keys)) + "\":" + json(depth + 1) + (n > 1 ? "," : "");
        return s + "}";
      }
    }
  }

  std::string jsonToRoute() {
    const char* targets[] = {"/api/select", "/api/run", "/api/cancel", "/api/disconnect", "/api/reports/delete",
                             "/api/analysis/save", "/api/state", "/api/activity", "/api/reports",
                             "/api/reports/rep_1", "/api/reports/..%2f..%2fx", "/api/meta"};
    const std::string target = oneOf(targets);
    // One body in eight is random bytes instead of JSON; the Content-Length is true for both.
    const std::string body = pick(8) ? json(0) : bytes(sizeUpTo(2000));
    // Picks the method by path. The prefix ending in "r" takes in rep_1 but not
    // /api/reports/delete, which stays a POST. A GET is sent with a body too.
    const bool get = target == "/api/state" || target == "/api/activity" || target.starts_with("/api/reports/r") ||
                     target == "/api/reports" || target == "/api/meta" || target.starts_with("/api/reports/.");
    return head(get ? "GET" : "POST", target, true) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string mutated() {
    // Only the bytes of a pipelined case are kept: after the edits its expected statuses need not
    // hold.
    std::string s = pick(2) ? jsonToRoute() : pipelined().bytes;
    // One to eight edits. Erasing can empty the string, and pick(0) is not allowed, hence the
    // second test.
    for (std::size_t n = 1 + pick(8); n && !s.empty(); --n) {
      const std::size_t at = pick(s.size());
      switch (pick(4)) {
        case 0: s[at] = static_cast<char>(pick(256)); break;
        case 1: s.insert(at, 1, static_cast<char>(pick(256))); break;
        case 2: s.erase(at, 1 + pick(8)); break;
        // Repeats up to 63 bytes in place; substr makes a copy, so the string is not read while it
        // grows.
        default: s.insert(at, s.substr(at, pick(64))); break;
      }
    }
    return s;
  }

  // Returns a copy, because the strings in a braced list are gone at the end of the caller's
  // expression.
  std::string oneOf(std::initializer_list<std::string> items) { return *(items.begin() + pick(items.size())); }
};

std::string escaped(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes above 0x7f from being sign-extended in the %02x below. The
  // backslash is escaped too, so an escape in the output cannot be mistaken for input text.
  for (unsigned char c : s.substr(0, 160)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > 160) out += "… (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// Shared by all the threads, so each method takes the lock.
class Tally {
 public:
  explicit Tally(int cap) : cap_(cap) {}
  void Finding(std::string what, std::string_view input) {
    std::lock_guard lock(mu_);
    // At most ten texts are kept; the counters in Exchange go on beyond that. This call counts
    // nothing itself.
    if (result_.findings.size() < 10) result_.findings.push_back(std::move(what) + ": " + escaped(input));
  }
  // Counts one exchange; `statuses` are the complete replies read on a
  // connection opened while the server may have held `held` of ours.
  void Exchange(std::string_view input, const std::vector<int>& statuses, bool closed, const std::vector<int>& inOrder,
                int held) {
    std::lock_guard lock(mu_);
    ++result_.tried;
    // The held count includes this connection. With a cap of 4, a lone 503 is excused when 5 were
    // held and reported when 4 were.
    const bool refusedAtCap = statuses.size() == 1 && statuses[0] == 503 && held > cap_;
    bool bad5xx = false;
    for (int s : statuses) {
      ++result_.statuses[s];
      if (s >= 500 && !refusedAtCap) ++result_.status5xx, bad5xx = true;
    }
    if (refusedAtCap) ++result_.overCap;
    // An exchange is answered, closed without an answer, or a hang, so these three counts add up
    // to the number tried.
    if (!statuses.empty()) ++result_.answered;
    else if (closed) ++result_.closedUnanswered;
    if (!closed && statuses.empty()) ++result_.hangs;
    // A refusal at the cap answers the connection, not its requests.
    bool ordered = refusedAtCap || inOrder.empty() || statuses.size() <= inOrder.size();
    // Compares only the replies that came, so a server may stop early. With 200, 404, 401
    // expected, 200, 404 passes and 200, 401 does not; more replies than requests fail as well.
    for (std::size_t i = 0; ordered && !refusedAtCap && !inOrder.empty() && i < statuses.size(); ++i)
      ordered = statuses[i] == inOrder[i];
    if (!ordered) ++result_.outOfOrder;
    if (result_.findings.size() < 10 && (bad5xx || (!closed && statuses.empty()) || !ordered)) {
      // One exchange gives one text at most, and a 5xx is named ahead of wrong order, wrong order
      // ahead of a hang.
      std::string what = bad5xx ? "5xx (" + std::to_string(held) + " of ours held)" : !ordered ? "out of order" : "hang";
      result_.findings.push_back(what + ": " + escaped(input));
    }
  }
  DoorFuzzResult Take() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  const int cap_;
  DoorFuzzResult result_;
};

void exchange(const DoorFuzzOptions& o, Ledger& ledger, const Case& c, Tally& tally) {
  Connection s(o, ledger);
  if (!s.Connected()) {
    tally.Finding("connection refused", c.bytes);
    // With no status and closed given as false, a failed connection is counted as a hang.
    tally.Exchange(c.bytes, {}, false, {}, s.heldAtOpen);
    return;
  }
  // The result is not checked: a server may answer and close before it has read a long request,
  // and that answer still counts.
  s->Send(c.bytes);
  // The flag is true when enough replies came or the peer closed, and false when the time ran out.
  const bool done = readReplies(*s, std::max<std::size_t>(1, c.inOrder.size()), o.perRequest);
  tally.Exchange(c.bytes, parseReplies(s->Received()), done, c.inOrder, s.heldAtOpen);
}

// Sends a complete request one byte at a time, then reads the reply.
void slowClient(const DoorFuzzOptions& o, Ledger& ledger, Generator& gen, const std::atomic<bool>& stop, Tally& tally) {
  while (!stop) {
    Connection s(o, ledger);
    if (!s.Connected()) return tally.Exchange("slow client: connect", {}, false, {}, s.heldAtOpen);
    const std::string req = gen.Plain();
    bool sent = true;
    // The request is 60 bytes plus the token, so at 150 ms a byte it holds its connection for over
    // 9 seconds. Testing stop at each byte keeps the final join from waiting that long.
    for (std::size_t i = 0; i < req.size() && sent && !stop; ++i) {
      sent = s->Send(req.substr(i, 1));
      std::this_thread::sleep_for(milliseconds(150));
    }
    // A request cut short by the stop proves nothing about the server, so it is not counted.
    if (stop) return;
    // Also reached when a send failed, since the server may have answered before it gave up on the
    // client.
    const bool done = readReplies(*s, 1, o.perRequest);
    tally.Exchange("slow client: " + req, parseReplies(s->Received()), done, {}, s.heldAtOpen);
  }
}

// Opens the event stream, waits for its headers, and vanishes (reset or
// plain close) without reading further.
void vanishingStreams(const DoorFuzzOptions& o, Ledger& ledger, const std::atomic<bool>& stop, Tally& tally) {
  const std::string req = "GET /api/events?t=" + o.token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < o.vanishingStreams && !stop; ++i) {
    // Marked as a stream, so the ledger goes on counting it for the lag after it closes.
    Connection s(o, ledger, true);
    if (!s.Connected()) return tally.Exchange("event stream: connect", {}, false, {}, s.heldAtOpen);
    s->Send(req);
    const bool headers = s->ReadUntil("\r\n\r\n", o.perRequest);
    const std::string& got = s->Received();
    std::vector<int> statuses;
    // The prefix and the blank line together make at least 11 bytes, so substr(9, 3) cannot throw.
    if (headers && got.starts_with("HTTP/1.")) statuses.push_back(std::atoi(got.substr(9, 3).c_str()));
    tally.Exchange("event stream: " + req, statuses, headers, {}, s.heldAtOpen);
    // Odd rounds abort the connection; even rounds leave the close to the destructor.
    if (i % 2) s->Abort();
  }
}

}  // namespace

DoorFuzzResult RunDoorFuzz(const DoorFuzzOptions& o) {
  Tally tally(o.perClientCap);
  Ledger ledger(o.serverLag);
  std::atomic<bool> stop{false};
  // Shared by the workers, so o.requests limits the whole run and not each thread.
  std::atomic<int> issued{0};
  // The time is tested only before a new exchange; one already under way runs to its own timeout.
  const auto end = Clock::now() + o.budget;

  std::vector<std::jthread> threads;
  for (int w = 0; w < o.workers; ++w) {
    threads.emplace_back([&, w] {
      // The factor keeps runs with neighbouring seeds apart: seed 1 starts its workers at 7919,
      // 7920 and so on, seed 2 at 15838.
      Generator gen(o.seed * 7919 + static_cast<std::uint64_t>(w), o.token);
      while (Clock::now() < end && issued.fetch_add(1) < o.requests) exchange(o, ledger, gen.Next(), tally);
    });
  }
  std::vector<std::jthread> side;
  std::vector<std::unique_ptr<Generator>> slowGens;
  for (int i = 0; i < o.slowClients; ++i) {
    // Each generator is allocated on its own, so the pointer given to its thread stays good while
    // the vector grows.
    slowGens.push_back(std::make_unique<Generator>(o.seed + 1000 + static_cast<std::uint64_t>(i), o.token));
    side.emplace_back([&, g = slowGens.back().get()] { slowClient(o, ledger, *g, stop, tally); });
  }
  side.emplace_back([&] { vanishingStreams(o, ledger, stop, tally); });

  // The workers are joined before stop is set, so the slow clients go on for as long as the
  // fuzzing does.
  for (auto& t : threads) t.join();
  stop = true;
  // Joined here and not left to the destructors: slowGens is declared after side and would be
  // destroyed first, under threads still using it.
  for (auto& t : side) t.join();
  return tally.Take();
}

// A 503 excused at the cap shows up under "over the cap" and among the statuses, but not under
// "5xx".
std::string Summary(const DoorFuzzResult& r) {
  std::string s = "tried " + std::to_string(r.tried) + ", answered " + std::to_string(r.answered) + ", closed " +
                  std::to_string(r.closedUnanswered) + ", hangs " + std::to_string(r.hangs) + ", 5xx " +
                  std::to_string(r.status5xx) + ", over the cap " + std::to_string(r.overCap) + ", out of order " + std::to_string(r.outOfOrder) + "; statuses";
  for (auto [status, n] : r.statuses) s += " " + std::to_string(status) + "×" + std::to_string(n);
  return s;
}

}  // namespace limpera::testsupport
