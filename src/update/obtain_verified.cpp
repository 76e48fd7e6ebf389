/*
 * Gets an installer onto disk and accepts it only when its SHA-256 equals the expected text.
 * ObtainVerified first hashes what is already there, then loops over download, hash and compare,
 * returning at the first match. Two variables carry the latest attempt's outcome out of the loop,
 * where they choose between the download error and the mismatch message.
 */
#include "update/obtain_verified.h"

#include <spdlog/spdlog.h>

#include "platform/files.h"
#include "update/sha256_file.h"

namespace limpera::update {
namespace {

constexpr int kAttempts = 3;

std::string head16(const std::string& s) { return s.substr(0, 16); }

// The error_code overload does not throw on a file system error, and an absent file is no error at
// all.
void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

std::string HashMismatchMessage(const std::string& expectedHash, const std::string& computedHash) {
  std::string msg = "A descarga não coincide com a firma (SHA-256): esperado ";
  msg += expectedHash.empty() ? std::string("vazio") : head16(expectedHash) + "…";
  if (!computedHash.empty()) msg += ", recibido " + head16(computedHash) + "…";
  msg += ". Cancele e tente de novo; se persiste, pode ser proxy/firewall o antivírus.";
  return msg;
}

std::expected<std::string, std::string> ObtainVerified(const std::string& url, const std::filesystem::path& installer,
                                                       const std::string& expectedHash,
                                                       const DownloadOptions& options) {
  spdlog::info("[update] verificação do instalador: esperado sha256={}", expectedHash);
  // The comparison is exact and Sha256File writes lower-case digits, so expectedHash must be
  // lower-case too. An unreadable or absent file simply leads to a download.
  if (auto present = Sha256File(installer); present && *present == expectedHash) {
    spdlog::info("[update] instalador já presente e verificado: {}", platform::PathText(installer));
    return *present;
  }
  removeQuietly(installer);

  std::string lastDownloadError;
  std::string lastComputed;
  // DownloadFile itself tries twice, so three attempts can mean up to six requests.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    spdlog::info("[update] tentativa {}/{}: baixando {}", attempt, kAttempts, url);
    auto got = DownloadFile(url, installer, options);
    if (!got) {
      spdlog::info("[update] tentativa {}/{} falhou no download: {}", attempt, kAttempts, got.error());
      lastDownloadError = got.error();
      // Each attempt wipes the other kind of result: a mismatch followed by a failed download
      // reports the download error, the reverse order reports the mismatch.
      lastComputed.clear();
      continue;
    }
    lastDownloadError.clear();
    auto hash = Sha256File(installer);
    // A file that cannot be hashed counts as a mismatch with no computed hash, so the message then
    // leaves out the received part.
    lastComputed = hash ? *hash : std::string();
    if (hash && *hash == expectedHash) {
      spdlog::info("[update] download verificado: sha256={}… ({} bytes)", head16(*hash), FileSize(installer));
      return *hash;
    }
    spdlog::info("[update] tentativa {}/{}: sha256 não confere (esperado {}, baixado {})", attempt, kAttempts,
                 expectedHash, lastComputed);
    removeQuietly(installer);
  }
  if (!lastDownloadError.empty()) return std::unexpected(lastDownloadError);
  spdlog::info("[update] falha definitiva: sha256 do instalador não confere com o manifest");
  return std::unexpected(HashMismatchMessage(expectedHash, lastComputed));
}

}  // namespace limpera::update
