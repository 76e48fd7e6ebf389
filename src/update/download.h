#pragma once
// Fetching the new executable to disk.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace limpera::update {

// No release of this program comes near this; a larger download is refused.
inline constexpr std::uint64_t kMaxDownloadBytes = 512ull * 1024 * 1024;

struct DownloadOptions {
  std::string caFile{};  // empty: the system's trust store
  std::chrono::seconds timeout{120};
  std::uint64_t maxBytes = kMaxDownloadBytes;
};

// One GET of `url` (https: only, redirects too; User-Agent "limpera
// (update)"), its body streamed in 64 KiB pieces into `target` + ".part"
// (0644, started afresh), renamed to `target` once complete. Errors: the
// transport's or file system's text as it is; "o servidor respondeu HTTP
// <status>"; "a descarga ficou incompleta (<n> de <total> bytes) — tente
// novamente." when the connection ends before the announced length;
// "a descarga excede o limite de <max> bytes." over maxBytes. On any failure
// the ".part" file is gone. Logs "[update] download iniciado: …" and
// "[update] download concluído: …".
std::expected<void, std::string> DownloadOnce(const std::string& url, const std::filesystem::path& target,
                                              const DownloadOptions& options);

// DownloadOnce, tried a second time when the first fails; the result of the
// last try.
std::expected<void, std::string> DownloadFile(const std::string& url, const std::filesystem::path& target,
                                              const DownloadOptions& options);

}  // namespace limpera::update
