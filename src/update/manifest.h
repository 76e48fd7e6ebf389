#pragma once
// The update endpoint's description of the newest release.
#include <expected>
#include <string>
#include <string_view>

#include "update/endpoint.h"

namespace limpera::update {

struct Manifest {
  std::string version;     // dotted version, only ASCII letters, digits, ".", "-", "_"
  std::string exe_url;     // where the new executable is downloaded from
  std::string sha256;      // its SHA-256 as the endpoint wrote it
  std::string notes_url;   // release notes; may be empty
  std::string released_at; // read, not used
  std::string min_version; // read, not used
  bool required = false;
};

// The manifest fetch never reads more than this.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// Checks a manifest body. Errors: "metadatos de atualização inválidos"
// (not a JSON object, a field of the wrong kind, an empty version or one
// with other characters) and "manifest de atualização incompleto" (empty
// exe_url or sha256).
std::expected<Manifest, std::string> ParseManifest(std::string_view body);

// One GET of the endpoint (User-Agent "limpera (update check)", the
// endpoint's overall time-out) and ParseManifest of the reply. Errors:
// "Não foi possível consultar a versão: …" when no request can be made (no
// address in this build, not https:), "Não foi possível consultar a
// atualização: …" when sending fails, "o servidor de atualização respondeu
// HTTP <status>" outside 200–299, "resposta de atualização inválida" when
// the body breaks off, "metadatos de atualização inválidos" also for a body
// over kMaxManifestBytes. Logs "[update] manifest: …" on success.
std::expected<Manifest, std::string> FetchManifest(const Endpoint& endpoint);

}  // namespace limpera::update
