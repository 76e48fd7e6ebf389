/*
 * Builds the HTTP replies for the files embedded in the executable. SendPage and SendAsset both
 * look the bytes up with frontend::find, wrap them with fileReply and finish with setLength; a
 * failed lookup becomes a 404. Only SendPage alters the bytes, adding the token script, and it
 * derives the page policy from the same script text.
 */
#include "api/static_files.h"

#include <map>
#include <string>

#include "embedded/files.h"
#include "fmtutil/trim.h"
#include "platform/mime_types.h"
#include "api/reply.h"
#include "api/security_headers.h"

namespace limpera::api {
namespace {

constexpr std::string_view kPagePath = "frontend/index.html";
constexpr std::string_view kModuleScriptTag = "<script type=\"module\"";

http::Response fileReply(std::string_view bytes, std::string_view path) {
  http::Response res;
  res.body.assign(bytes.data(), bytes.size());
  res.headers.emplace("Content-Type", ContentTypeFor(path));
  res.headers.emplace("Cache-Control", "no-cache");
  return res;
}

// Kept apart from fileReply because SendPage still grows the body after that call; a length taken
// there would miss the inserted script.
void setLength(http::Response& res) { res.headers.emplace("Content-Length", std::to_string(res.body.size())); }

}  // namespace

std::string TokenScript(std::string_view token) { return "window.LIMPERA_TOKEN=\"" + std::string(token) + "\";"; }

std::string ContentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot with a slash somewhere after it belongs to a folder: "a.b/c" has no extension and gets
  // the fallback type.
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos)
    return "application/octet-stream";
  const std::string ext = fmtutil::AsciiLower(name.substr(dot));
  static const std::map<std::string, std::string, std::less<>> own = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  if (auto it = own.find(ext); it != own.end()) return it->second;
  if (auto it = platform::SystemMimeTypes().find(ext); it != platform::SystemMimeTypes().end()) return it->second;
  return "application/octet-stream";
}

http::Response SendPage(std::string_view token) {
  auto bytes = frontend::find(kPagePath);
  if (!bytes) return ErrorReply(404, "não encontrado");
  http::Response res = fileReply(*bytes, kPagePath);
  // One string feeds both the tag and the policy, which admits exactly this text; if the two
  // differed, the browser would refuse the script.
  const std::string script = TokenScript(token);
  if (auto at = res.body.find(kModuleScriptTag); at != std::string::npos) {
    res.body.insert(at, "<script>" + script + "</script>\n  ");
  }
  res.headers.emplace("Content-Security-Policy", PagePolicy(script));
  setLength(res);
  return res;
}

http::Response SendAsset(std::string_view path) {
  if (!path.starts_with('/')) return ErrorReply(404, "não encontrado");
  const std::string embedded = "frontend" + std::string(path);
  // "/index.html" maps to the page itself; without this test it would go out lacking its token
  // script and policy.
  if (embedded == kPagePath) return ErrorReply(404, "não encontrado");
  auto bytes = frontend::find(embedded);
  if (!bytes) return ErrorReply(404, "não encontrado");
  http::Response res = fileReply(*bytes, embedded);
  setLength(res);
  return res;
}

}  // namespace limpera::api
