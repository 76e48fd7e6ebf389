// A compressed request body is refused before a byte of it is read: the
// HTTP library would otherwise inflate it in memory first, and a few
// hundred kilobytes of deflate inflate to hundreds of megabytes. Measured
// on the real executable, through the memory the kernel reports for it.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/http_client.h"
#include "support/limpera_process.h"

namespace limpera {
namespace {

using namespace std::chrono_literals;
using testsupport::LimperaProcess;
using testsupport::RawConnection;

// `inflated` zero bytes, compressed as gzip (windowBits 31) or as the zlib
// format HTTP calls "deflate" (windowBits 15).
std::string compressedZeros(std::size_t inflated, int windowBits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t fed = 0; fed <= inflated;) {
    const std::size_t n = std::min(zeros.size(), inflated - fed);
    fed += n;
    const int flush = fed >= inflated ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) {
      if (rc != Z_STREAM_END) out.clear();
      break;
    }
  }
  deflateEnd(&zs);
  return out;
}

struct Memory {
  long residentKiB = -1;  // VmRSS
  long peakKiB = -1;      // VmHWM: the most it was resident at any time
};

Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string key;
  long value = 0;
  std::string unit;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    if (key == "VmRSS:") m.residentKiB = value;
    if (key == "VmHWM:") m.peakKiB = value;
  }
  return m;
}

std::string post(const std::string& target, const testsupport::HeaderList& headers, const std::string& body) {
  std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(CompressedBody, RefusedBeforeItIsReadWithOrWithoutTheToken) {
  // 500 MiB of zeros each: about half a megabyte on the wire.
  constexpr std::size_t kInflated = 500u << 20;
  const std::string gzip = compressedZeros(kInflated, 31);
  const std::string deflate = compressedZeros(kInflated, 15);
  ASSERT_GT(gzip.size(), 100'000u);
  ASSERT_LT(gzip.size(), 1'000'000u);
  ASSERT_GT(deflate.size(), 100'000u);

  // A process of its own, so its peak memory is this test's alone.
  auto p = LimperaProcess::Start();
  ASSERT_TRUE(p) << p.error();
  const std::string token = (*p)->Token();

  struct Case {
    const char* name;
    testsupport::HeaderList headers;
    const std::string* body;
  } cases[] = {
      {"gzip, no token", {{"Content-Encoding", "gzip"}}, &gzip},
      {"gzip, token", {{"Content-Encoding", "gzip"}, {"X-Auth-Token", token}}, &gzip},
      {"deflate, no token", {{"Content-Encoding", "deflate"}}, &deflate},
      {"deflate, token", {{"Content-Encoding", "deflate"}, {"X-Auth-Token", token}}, &deflate},
      {"gzip named in capitals among others", {{"content-encoding", "identity, GZIP"}, {"X-Auth-Token", token}}, &gzip},
  };
  // Started once: its first request allocates what every later one reuses.
  ASSERT_EQ(testsupport::Get((*p)->Port(), "/api/meta", {{"X-Auth-Token", token}}).status, 200);
  const Memory before = memoryOf((*p)->Pid());
  ASSERT_GT(before.residentKiB, 0) << "no VmRSS for " << (*p)->Pid();

  for (const auto& c : cases) {
    RawConnection conn((*p)->Port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    // The body sits in the socket's buffers while the reply comes.
    conn.Send(post("/api/select", c.headers, *c.body));
    ASSERT_TRUE(conn.ReadUntilClosed(10s)) << c.name << ": " << conn.Received();
    const std::string& r = conn.Received();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 415 ")) << c.name << ": " << r;
    EXPECT_TRUE(r.ends_with(R"({"error":"codificação de conteúdo não aceita"})")) << c.name << ": " << r;
    EXPECT_NE(r.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << c.name;
    EXPECT_NE(r.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << c.name;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << c.name;
  }

  const Memory after = memoryOf((*p)->Pid());
  EXPECT_LT(after.residentKiB - before.residentKiB, 10 * 1024) << "resident " << before.residentKiB << " → "
                                                               << after.residentKiB << " KiB";
  EXPECT_LT(after.peakKiB - before.peakKiB, 10 * 1024) << "peak " << before.peakKiB << " → " << after.peakKiB << " KiB";

  // A plain body is still read and answered, and the connection stays
  // open for the next request.
  RawConnection plain((*p)->Port());
  ASSERT_TRUE(plain.Connected());
  const std::string open = R"({"url":"junk"})";
  plain.Send(post("/api/external/open", {{"X-Auth-Token", token}}, open) +
             post("/api/external/open", {{"X-Auth-Token", token}, {"Connection", "close"}}, open));
  ASSERT_TRUE(plain.ReadUntilClosed(10s)) << plain.Received();
  const std::string& twice = plain.Received();
  const std::string refusal = R"({"error":"URL externa inválida.","ok":false})";
  ASSERT_NE(twice.find(refusal), std::string::npos) << twice;
  EXPECT_NE(twice.find(refusal, twice.find(refusal) + 1), std::string::npos) << twice;

  EXPECT_FALSE((*p)->WaitExit(0ms)) << "the server died:\n" << (*p)->Stderr();
}

// What follows a body that was never read is never taken for a request of
// its own: a body that looks like a request is not answered.
TEST(CompressedBody, UnreadBodyIsNeverServedAsTheNextRequest) {
  auto p = LimperaProcess::Start();
  ASSERT_TRUE(p) << p.error();
  const std::string token = (*p)->Token();
  const std::string smuggled = "GET /api/meta?t=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    testsupport::HeaderList headers;
    const char* status;
  } cases[] = {
      {"compressed, with the token", {{"Content-Encoding", "gzip"}, {"X-Auth-Token", token}}, "HTTP/1.1 415 "},
      {"no token", {}, "HTTP/1.1 401 "},
      {"another host", {{"X-Auth-Token", token}, {"Host", "192.168.1.10"}}, "HTTP/1.1 403 "},
      {"waiting for 100-continue, no token", {{"Expect", "100-continue"}}, "HTTP/1.1 401 "},
  };
  for (const auto& c : cases) {
    RawConnection conn((*p)->Port());
    ASSERT_TRUE(conn.Connected()) << c.name;
    testsupport::HeaderList headers = c.headers;
    std::string head = "POST /api/cancel HTTP/1.1\r\n";
    if (!headers.contains("Host")) head += "Host: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    conn.Send(head + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
    ASSERT_TRUE(conn.ReadUntilClosed(10s)) << c.name << ": " << conn.Received();
    const std::string& r = conn.Received();
    EXPECT_TRUE(r.starts_with(c.status)) << c.name << ": " << r;
    EXPECT_EQ(r.find("100 Continue"), std::string::npos) << c.name << ": " << r;
    EXPECT_EQ(r.find("1.5.2"), std::string::npos) << c.name << ": the body was served: " << r;
  }
}

}  // namespace
}  // namespace limpera
