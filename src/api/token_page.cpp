/*
 * Builds the fixed 401 reply that explains, in Portuguese, where to find the full address. The
 * page is a constant, so the reply depends on nothing in the request.
 */
#include "api/token_page.h"

#include <string>

#include "api/security_headers.h"

namespace limpera::api {
namespace {

constexpr std::string_view kPage = R"(<!doctype html>
<html lang="pt-BR">
<head>
  <meta charset="utf-8">
  <title>limpera — abra o endereço exibido pelo programa</title>
</head>
<body>
  <h1>Abra o endereço exibido pelo limpera</h1>
  <p>Esta página só abre pelo endereço completo que o limpera mostrou ao iniciar, na linha “Abrindo: http://127.0.0.1:…/?t=…”.</p>
  <p>Copie esse endereço do console do limpera e abra-o neste navegador.</p>
</body>
</html>
)";

}  // namespace

http::Response TokenNeededPage() {
  http::Response res;
  res.status = 401;
  res.body = std::string(kPage);
  res.headers.emplace("Content-Type", "text/html; charset=utf-8");
  // Counted in bytes, not letters: in UTF-8 an accented letter of the page takes two.
  res.headers.emplace("Content-Length", std::to_string(res.body.size()));
  res.headers.emplace("Cache-Control", "no-store");
  // The empty text stands for no inline script, as this page has none.
  res.headers.emplace("Content-Security-Policy", PagePolicy(""));
  return res;
}

}  // namespace limpera::api
