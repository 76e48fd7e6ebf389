/*
 * Hashes a file through OpenSSL's digest interface: open, initialise, feed block by block,
 * finalise, then write the bytes as hex. Every failure returns early with the path in its text,
 * and the two smart pointers release the file and the digest context on each way out.
 */
#include "update/sha256_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "platform/files.h"

namespace limpera::update {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed open never reaches fclose.
struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct FreeDigest {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::size_t kBlock = 64 * 1024;

}  // namespace

std::expected<std::string, std::string> Sha256File(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, CloseFile> file(platform::OpenForReading(path));
  if (!file) return std::unexpected(platform::PathText(path) + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, FreeDigest> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(platform::PathText(path) + ": falha ao iniciar o SHA-256");

  std::vector<unsigned char> block(kBlock);
  while (true) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), block.data(), n) != 1)
      return std::unexpected(platform::PathText(path) + ": falha no SHA-256");
    // fread comes up short only at the end of the file or on an error, and ferror tells them
    // apart. A file of exactly 128 KiB takes a third read, which returns 0 and ends the loop.
    if (n < block.size()) {
      if (std::ferror(file.get())) return std::unexpected(platform::PathText(path) + ": " + std::strerror(errno));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return std::unexpected(platform::PathText(path) + ": falha no SHA-256");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xA3 becomes "a3"; the 32 bytes of SHA-256 give 64 digits.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

std::uint64_t FileSize(const std::filesystem::path& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace limpera::update
