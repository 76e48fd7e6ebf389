#pragma once
// Owner of one libcurl transfer handle, set up for this program's only kind
// of request: a GET over HTTPS with certificate checks.
#include <chrono>
#include <memory>
#include <string>

#include <curl/curl.h>

namespace limpera::update {

struct HttpsGet {
  std::string url{};
  std::string userAgent{};
  std::string caFile{};  // empty: the system's trust store (on Windows its certificate store)
  std::chrono::seconds timeout{10};
};

// Move-only. Only https: is spoken, for the request and for every redirect
// it follows (at most 5); certificates and host names are always checked.
class CurlEasy {
 public:
  // A handle for `get`; ok() is false when libcurl could not make one or
  // refused an option, and error() then says why.
  explicit CurlEasy(const HttpsGet& get);
  CurlEasy(CurlEasy&&) noexcept = default;
  CurlEasy& operator=(CurlEasy&&) noexcept = default;

  bool Ok() const { return handle_ != nullptr && setupError_.empty(); }
  CURL* get() const { return handle_.get(); }

  // Runs the transfer; CURLE_OK on success.
  CURLcode Perform();
  // The text of a failed Perform (libcurl's detailed message when it gave one).
  std::string ErrorText(CURLcode code) const;
  const std::string& SetupError() const { return setupError_; }
  // The last reply's status code; 0 before any reply arrived.
  long Status() const;
  // The Content-Length of the reply being received; -1 when it has none.
  long long ContentLength() const;

 private:
  struct Release {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  std::unique_ptr<CURL, Release> handle_;
  // Held apart so its address stays put when the object moves.
  std::unique_ptr<char[]> errorBuffer_;
  std::string url_, userAgent_, caFile_;
  std::string setupError_;
};

}  // namespace limpera::update
