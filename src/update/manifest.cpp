/*
 * Asks the update endpoint for its JSON description and turns the reply into a checked Manifest.
 * FetchManifest refuses an empty or non-HTTPS address before any request, gathers the body in
 * memory through collect, judges the transfer and the status, and only then hands the bytes to
 * ParseManifest. The first check that fails decides the error text, so the order of the checks
 * matters.
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "update/curl_easy.h"

namespace limpera::update {
namespace {

constexpr const char* kInvalid = "metadatos de atualização inválidos";
constexpr const char* kIncomplete = "manifest de atualização incompleto";

bool safeVersionChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// A text field: absent or null reads as empty; any other kind is an error.
bool readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // `out` stays untouched here, so the field keeps its empty default and a missing required one is
  // caught by the empty checks in ParseManifest.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct BodySink {
  std::string bytes;
  bool overLimit = false;
};

// libcurl's write callback: returning fewer bytes than were delivered aborts the transfer with
// CURLE_WRITE_ERROR. A body of exactly 65536 bytes still fits; one byte more sets overLimit, which
// lets FetchManifest tell this stop from a genuine failure.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->bytes.size() + n > kMaxManifestBytes) {
    sink->overLimit = true;
    return 0;  // stops the transfer
  }
  sink->bytes.append(data, n);
  return n;
}

}  // namespace

std::expected<Manifest, std::string> ParseManifest(std::string_view body) {
  // With exceptions off, a syntax error yields a discarded value, so bad JSON becomes an error
  // return instead of a throw.
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(kInvalid);
  Manifest m;
  if (!readText(doc, "version", m.version) || !readText(doc, "exe_url", m.exe_url) ||
      !readText(doc, "sha256", m.sha256) || !readText(doc, "notes_url", m.notes_url) ||
      !readText(doc, "released_at", m.released_at) || !readText(doc, "min_version", m.min_version))
    return std::unexpected(kInvalid);
  if (auto it = doc.find("required"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(kInvalid);
    m.required = it->get<bool>();
  }
  // The version becomes part of a file name: nothing but safe characters.
  if (m.version.empty()) return std::unexpected(kInvalid);
  for (char c : m.version)
    if (!safeVersionChar(c)) return std::unexpected(kInvalid);
  if (m.exe_url.empty() || m.sha256.empty()) return std::unexpected(kIncomplete);
  return m;
}

std::expected<Manifest, std::string> FetchManifest(const Endpoint& endpoint) {
  const std::string cannotBuild = "Não foi possível consultar a versão: ";
  if (endpoint.url.empty())
    return std::unexpected(cannotBuild + "esta versão do programa não tem endereço de atualização configurado");
  if (!endpoint.url.starts_with("https://"))
    return std::unexpected(cannotBuild + "o endereço de atualização não usa HTTPS");

  CurlEasy curl({.url = endpoint.url,
                 .userAgent = "limpera (update check)",
                 .caFile = endpoint.caFile,
                 .timeout = endpoint.manifestTimeout});
  if (!curl.Ok()) return std::unexpected(cannotBuild + curl.SetupError());
  BodySink sink;
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  // libcurl keeps only this pointer, so the sink must outlive Perform.
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl.Perform();
  const long status = curl.Status();
  const bool success = status >= 200 && status <= 299;
  // The sink's own stop passes through so that the status is judged first: an oversized 404 page
  // reports HTTP 404, an oversized 200 reply the invalid-metadata error.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.overLimit)) {
    // A reply that began well and then broke off is a bad reply; anything
    // else (no connection, a refused certificate or redirect, a time-out
    // before the answer) is a failure to ask.
    if (success) return std::unexpected("resposta de atualização inválida");
    return std::unexpected("Não foi possível consultar a atualização: " + curl.ErrorText(rc));
  }
  if (!success) return std::unexpected("o servidor de atualização respondeu HTTP " + std::to_string(status));
  if (sink.overLimit) return std::unexpected(kInvalid);

  auto m = ParseManifest(sink.bytes);
  if (!m) return m;
  spdlog::info("[update] manifest: versão={} sha256={} exe_url={}", m->version, m->sha256, m->exe_url);
  return m;
}

}  // namespace limpera::update
