/*
 * Sets the reply headers that restrict what a browser does with a page, and hashes the page's
 * inline script so the policy can admit it.
 */
#include "api/security_headers.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string>

namespace limpera::api {
namespace {

std::string sha256Base64(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // Base64 writes 4 characters per 3 bytes begun: 32 digest bytes give 4 * 11 = 44, plus the
  // terminating NUL, which n leaves out.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

}  // namespace

void AddSecurityHeaders(http::Response& res) {
  res.headers.emplace("X-Content-Type-Options", "nosniff");
  res.headers.emplace("X-Frame-Options", "DENY");
  res.headers.emplace("Referrer-Policy", "no-referrer");
}

std::string PagePolicy(std::string_view inlineScript) {
  std::string scripts = "script-src 'self'";
  // The browser hashes the script's exact bytes, so even a changed space blocks it.
  if (!inlineScript.empty()) scripts += " 'sha256-" + sha256Base64(inlineScript) + "'";
  return "default-src 'none'; " + scripts +
         "; style-src 'self'; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace limpera::api
