// Peak memory while applying a large update: the installer (100 MiB by
// default, or the size in MiB given as the first argument) is served from
// 127.0.0.1 over HTTPS, downloaded, hashed and verified by the same code as
// POST /api/update/apply. Prints the peak resident size before and after
// and its growth as a share of the installer's size, all from this run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <openssl/evp.h>

#include "support/limpera_process.h"
#include "support/tls_test_server.h"
#include "update/obtain_verified.h"

namespace {

// ru_maxrss is a high-water mark in KiB on Linux: it never falls, even after memory is freed. A
// difference between two calls therefore shows only what went beyond the earlier peak.
long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Computes the digest the download must match, from the same GeneratedByte sequence by offset.
// Working in 64 KiB blocks keeps the whole installer out of memory, which would otherwise raise
// the peak before the measurement.
std::string generatedSha(std::uint64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string block(64 * 1024, '\0');
  for (std::uint64_t off = 0; off < size; off += block.size()) {
    // Shortens the last block when size is no multiple of 64 KiB: 100 KiB gives 64, then 36.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - off));
    for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<char>(limpera::testsupport::GeneratedByte(off + i));
    EVP_DigestUpdate(ctx, block.data(), n);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xA7 becomes "a7".
    out += hex[d[i] >> 4];
    out += hex[d[i] & 0xF];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace limpera;
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const std::uint64_t size = mib * 1024 * 1024;
  auto certs = testsupport::MakeTestCertificates();
  if (!certs) {
    std::fprintf(stderr, "%s\n", certs.error().c_str());
    return 1;
  }
  // The reply names a size instead of holding a body. The server shares this process, so a 100 MiB
  // string here would count in the measured peak.
  auto server = testsupport::TlsTestServer::Start(*certs, [size](const std::string&) {
    return testsupport::CannedReply{.generatedSize = size};
  });
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  // Must come before the first peakKiB call, so that hashing here belongs to the baseline and not
  // to the growth.
  const std::string sha = generatedSha(size);
  const auto dir = testsupport::MakeTempDir("limpera-bench-update");

  const long before = peakKiB();
  const auto t0 = std::chrono::steady_clock::now();
  // The CA file made for this run lets the client accept the test server's certificate.
  auto got = update::ObtainVerified((*server)->URL("/installer"), dir / ".limpera-setup-9.9.9", sha,
                                    {.caFile = certs->caFile.string()});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = peakKiB();

  // Cleanup comes before the check of got, so a failed download leaves no directory either; with
  // ec a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  testsupport::RemoveCertificates(*certs);
  if (!got) {
    std::fprintf(stderr, "download failed: %s\n", got.error().c_str());
    return 1;
  }
  // For example, 20480 KiB before and 22528 after give 2.0 MiB, a share of 0.0200 for 100 MiB.
  const double growthMiB = static_cast<double>(after - before) / 1024.0;
  std::printf("installer:            %llu MiB, verified in %.2f s (%.1f MiB/s, server in the same process)\n",
              static_cast<unsigned long long>(mib), secs, static_cast<double>(mib) / secs);
  std::printf("peak RSS before:      %.1f MiB\n", static_cast<double>(before) / 1024.0);
  std::printf("peak RSS after:       %.1f MiB\n", static_cast<double>(after) / 1024.0);
  std::printf("peak growth / size:   %.1f MiB / %llu MiB = %.4f\n", growthMiB, static_cast<unsigned long long>(mib),
              growthMiB / static_cast<double>(mib));
  return 0;
}
