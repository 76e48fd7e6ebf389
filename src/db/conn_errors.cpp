#include "db/conn_errors.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "fmtutil/trim.h"

namespace limpera::db {
namespace {

bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

}  // namespace

std::string FriendlyConnError(const pg::Error& err) {
  // Already in the user's words, and naming the version.
  if (err.kind == pg::ErrorKind::Unsupported) return err.message;
  const std::string low = fmtutil::AsciiLower(err.message);
  if (containsAny(low, {"password authentication failed"})) return "Credenciais inválidas. Verifique usuário e senha.";
  // libpq: 'could not translate host name "x" to address: Name or service not known'
  // (or "Temporary failure in name resolution" when no resolver answers).
  if (containsAny(low, {"could not translate host name", "name or service not known", "no such host"})) {
    return "Servidor não encontrado. Verifique o endereço.";
  }
  if (containsAny(low, {"could not connect to server", "connection refused"})) {
    return "Servidor indisponível. Verifique se o PostgreSQL está ativo.";
  }
  // libpq: "timeout expired".
  if (containsAny(low, {"timeout", "timed out"})) return "Conexão expirou. Verifique a rede e o endereço do servidor.";
  if (containsAny(low, {"no pg_hba.conf entry"})) return "Acesso negado pelo servidor. Verifique as regras de acesso.";
  if (low.find("database") != std::string::npos && low.find("does not exist") != std::string::npos) {
    return "Banco de dados não encontrado.";
  }
  if (err.IsTLSRefused()) {
    return "O servidor recusou a conexão com criptografia (TLS) e também falhou sem TLS. Verifique as regras de acesso (pg_hba.conf) e o endereço.";
  }
  return fmt::format("Falha na conexão: {}", err.message);
}

}  // namespace limpera::db
