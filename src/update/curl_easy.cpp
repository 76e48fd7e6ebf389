#include "update/curl_easy.h"

#include <mutex>

namespace limpera::update {
namespace {

// Transfers may start on several threads, and call_once makes the global setup run once and finish
// before any handle is created.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlEasy::CurlEasy(const HttpsGet& get)
    : errorBuffer_(new char[CURL_ERROR_SIZE]()), url_(get.url), userAgent_(get.userAgent), caFile_(get.caFile) {
  globalInit();
  handle_.reset(curl_easy_init());
  if (!handle_) {
    setupError_ = "falha ao iniciar o cliente HTTP";
    return;
  }
  CURL* c = handle_.get();
  auto set = [&](CURLoption opt, auto value) {
    if (!setupError_.empty()) return;
    if (CURLcode rc = curl_easy_setopt(c, opt, value); rc != CURLE_OK) setupError_ = curl_easy_strerror(rc);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer_.get());
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) {
    set(CURLOPT_CAINFO, caFile_.c_str());
  }
#ifdef _WIN32
  // The system's store is the Windows certificate store, read through the
  // system's own calls: OpenSSL's default there is a folder that no Windows
  // has, and the build names no bundle of its own. (Elsewhere libcurl's
  // default is the system's bundle already.)
  else {
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
#endif
  set(CURLOPT_USERAGENT, userAgent_.c_str());
  set(CURLOPT_TIMEOUT, static_cast<long>(get.timeout.count()));
  // Requests run on server threads: no signals for name-resolution time-outs.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_BUFFERSIZE, 64L * 1024L);
}

CURLcode CurlEasy::Perform() {
  // Cleared so that ErrorText cannot return the message of an earlier transfer.
  errorBuffer_[0] = '\0';
  return curl_easy_perform(handle_.get());
}

std::string CurlEasy::ErrorText(CURLcode code) const {
  if (errorBuffer_ && errorBuffer_[0] != '\0') return errorBuffer_.get();
  return curl_easy_strerror(code);
}

long CurlEasy::Status() const {
  long status = 0;
  if (handle_) curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

long long CurlEasy::ContentLength() const {
  curl_off_t len = -1;
  if (!handle_ || curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) return -1;
  return len < 0 ? -1 : static_cast<long long>(len);
}

}  // namespace limpera::update
