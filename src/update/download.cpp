#include "update/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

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
  CurlEasy* curl = nullptr;
  std::string url;
  std::filesystem::path part;
  std::uint64_t maxBytes = 0;

  bool started = false;
  long status = 0;
  long long expected = -1;
  std::uint64_t count = 0;
  int fd = -1;
  std::string failure;  // why the callback stopped the transfer

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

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
    if (expected > 0 && static_cast<std::uint64_t>(expected) > maxBytes) {
      failure = tooLarge();
      return false;
    }
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      failure = "open " + part.string() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  std::string tooLarge() const { return "a descarga excede o limite de " + std::to_string(maxBytes) + " bytes."; }

  bool write(const char* data, std::size_t n) {
    if (count + n > maxBytes) {
      failure = tooLarge();
      return false;
    }
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failure = "write " + part.string() + ": " + std::strerror(w < 0 ? errno : EIO);
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
      count += static_cast<std::uint64_t>(w);
    }
    return true;
  }
};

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
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    if (t.fd >= 0) {
      ::close(t.fd);
      t.fd = -1;
    }
    removeQuietly(t.part);
    return std::unexpected(std::move(why));
  };

  if (!t.failure.empty()) return fail(t.failure);
  if (rc != CURLE_OK) {
    // libcurl reports a connection that closed before the announced length
    // as a partial file: the body ended early.
    if (rc == CURLE_PARTIAL_FILE && t.started) return fail(incomplete("ficou", t.count, t.expected));
    return fail(curl.ErrorText(rc));
  }
  if (!t.started && !t.begin()) return fail(t.failure);
  if (t.expected >= 0 && t.count < static_cast<std::uint64_t>(t.expected))
    return fail(incomplete("ficó", t.count, t.expected));

  const int fd = t.fd;
  t.fd = -1;
  if (::close(fd) != 0) return fail("close " + t.part.string() + ": " + std::strerror(errno));
  std::error_code ec;
  std::filesystem::rename(t.part, target, ec);
  if (ec) return fail("rename " + t.part.string() + ": " + ec.message());
  spdlog::info("[update] download concluído: {} bytes em {}", t.count, target.string());
  return {};
}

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
