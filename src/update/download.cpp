/*
 * Downloads a file over HTTPS into a ".part" file beside the target and renames it once complete.
 * libcurl hands body chunks to onBody, which lets Transfer check the status and size before
 * creating the file and then count every byte written. DownloadOnce combines the callback's own
 * failure, libcurl's code and the final count into one result, and DownloadFile tries it twice.
 */
#include "update/download.h"

#include <cstdio>
#include <optional>

#include <spdlog/spdlog.h>

#include "platform/files.h"
#include "update/curl_easy.h"

namespace limpera::update {
namespace {

std::filesystem::path partPath(const std::filesystem::path& target) {
  auto p = target;
  p += ".part";
  return p;
}

void removeQuietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// The state of one transfer, filled in by libcurl's write callback.
struct Transfer {
  // Borrowed; DownloadOnce keeps both the handle and this state alive until the transfer is over.
  CurlEasy* curl = nullptr;
  std::string url;
  std::filesystem::path part;
  std::uint64_t maxBytes = 0;

  bool started = false;
  long status = 0;
  long long expected = -1;
  std::uint64_t count = 0;
  // Empty until begin succeeds. write uses it without a check, so it must run only after that.
  std::optional<platform::OutputFile> file;
  std::string failure;  // why the callback stopped the transfer

  bool httpOk() const { return status >= 200 && status <= 299; }

  // Runs once, when the final reply's first bytes arrive (or, for an empty
  // body, after the transfer): the status decides whether a file is made.
  bool begin() {
    started = true;
    status = curl->Status();
    if (!httpOk()) {
      failure = "o servidor respondeu HTTP " + std::to_string(status);
      return false;
    }
    expected = curl->ContentLength();
    spdlog::info("[update] download iniciado: {} (Content-Length={}, status={})", url, expected, status);
    // An unknown length is -1 and must be skipped here, since as an unsigned number it would
    // exceed any limit. Such a body is still bounded by the count in write.
    if (expected > 0 && static_cast<std::uint64_t>(expected) > maxBytes) {
      failure = tooLarge();
      return false;
    }
    auto opened = platform::OutputFile::Open(part, platform::OpenMode::Truncate, platform::FileAccess::ReadableByAll);
    if (!opened) {
      failure = "open " + opened.error();
      return false;
    }
    file = std::move(*opened);
    return true;
  }

  std::string tooLarge() const { return "a descarga excede o limite de " + std::to_string(maxBytes) + " bytes."; }

  bool write(const char* data, std::size_t n) {
    // Checked before writing, so the file never passes the limit: with a limit of 100 and 90 bytes
    // written, a chunk of 20 is refused whole.
    if (count + n > maxBytes) {
      failure = tooLarge();
      return false;
    }
    if (auto written = file->Write(std::string_view(data, n)); !written) {
      failure = "write " + platform::PathText(part) + ": " + written.error();
      return false;
    }
    count += n;
    return true;
  }
};

// Returning a count other than the one received makes libcurl abort with a write error. The real
// reason stays in the transfer's failure text.
std::size_t onBody(char* data, std::size_t size, std::size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * nmemb;
  if (!t->started && !t->begin()) return 0;
  if (!t->failure.empty() || !t->write(data, n)) return 0;  // 0 stops the transfer
  return n;
}

std::string incomplete(const char* verb, std::uint64_t count, long long expected) {
  return std::string("a descarga ") + verb + " incompleta (" + std::to_string(count) + " de " +
         std::to_string(expected) + " bytes) — tente novamente.";
}

}  // namespace

std::expected<void, std::string> DownloadOnce(const std::string& url, const std::filesystem::path& target,
                                              const DownloadOptions& options) {
  CurlEasy curl({.url = url, .userAgent = "limpera (update)", .caFile = options.caFile, .timeout = options.timeout});
  if (!curl.Ok()) return std::unexpected(curl.SetupError());

  Transfer t;
  t.curl = &curl;
  t.url = url;
  t.part = partPath(target);
  t.maxBytes = options.maxBytes;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl.Perform();
  // The file is closed before removal because Windows may refuse to delete an open one.
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    t.file.reset();
    removeQuietly(t.part);
    return std::unexpected(std::move(why));
  };

  // Looked at before libcurl's code, which would only report a generic write error when the
  // callback stopped the transfer.
  if (!t.failure.empty()) return fail(t.failure);
  if (rc != CURLE_OK) {
    // libcurl reports a connection that closed before the announced length
    // as a partial file: the body ended early.
    if (rc == CURLE_PARTIAL_FILE && t.started) return fail(incomplete("ficou", t.count, t.expected));
    return fail(curl.ErrorText(rc));
  }
  // An empty body never reaches the callback, so the status is judged here. A 404 without a body
  // still fails, and a successful empty reply creates an empty file.
  if (!t.started && !t.begin()) return fail(t.failure);
  if (t.expected >= 0 && t.count < static_cast<std::uint64_t>(t.expected))
    return fail(incomplete("ficó", t.count, t.expected));

  // The file must be closed, and the close must succeed, before the rename makes it visible as the
  // target.
  auto closed = t.file->Close();
  t.file.reset();
  if (!closed) return fail("close " + platform::PathText(t.part) + ": " + closed.error());
  std::error_code ec;
  // Both names are in the same folder, so the finished file takes the target's name without being
  // copied.
  std::filesystem::rename(t.part, target, ec);
  if (ec) return fail("rename " + platform::PathText(t.part) + ": " + ec.message());
  spdlog::info("[update] download concluído: {} bytes em {}", t.count, platform::PathText(target));
  return {};
}

// Any failure is tried once more, including an HTTP error or a file over the limit, and the second
// attempt starts from the first byte. The timeout applies to each attempt, so the call can last
// about twice as long. The error returned is that of the last attempt.
std::expected<void, std::string> DownloadFile(const std::string& url, const std::filesystem::path& target,
                                              const DownloadOptions& options) {
  std::expected<void, std::string> result;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    result = DownloadOnce(url, target, options);
    if (result) return result;
    removeQuietly(partPath(target));
  }
  return result;
}

}  // namespace limpera::update
