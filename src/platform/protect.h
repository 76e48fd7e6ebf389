#pragma once
// Protection of small secrets at rest (the saved connection with its
// password): authenticated encryption bound to the current user and machine.
//
// Sealed form: "LMPR" | version 0x01 | 12-byte nonce | ciphertext | 16-byte tag.
// The cipher is AES-256-GCM under a key derived with HKDF-SHA256 from the
// user's random key file (input keying material) and the machine identity
// (salt). The magic and version are authenticated too, so any changed byte,
// another user's or machine's key, or an empty input fails to open.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace limpera::platform {

struct ProtectKeySource {
  // The user's key file, created (0600) on the first Protect.
  std::filesystem::path keyFile;
  // Where the machine identity is read from, first non-empty wins; none
  // found means an empty identity (the key file alone then binds the data).
  std::vector<std::filesystem::path> machineIdFiles;
};

// The key file ".limpera-key" in `folder` and /etc/machine-id, then
// /var/lib/dbus/machine-id.
ProtectKeySource ProtectKeySourceIn(const std::filesystem::path& folder);


struct UnprotectError {
  // True when these sealed bytes can never be opened with this user's key as
  // it stands: changed or foreign bytes, a missing or damaged key. False when
  // the key could not be read just now (the data may open later).
  bool permanent = false;
  std::string message;
};

// Stateless: the key file and machine identity are read on every call, so
// one instance may be used from several threads.
class Protector {
 public:
  explicit Protector(ProtectKeySource source);

  // Bytes in, sealed bytes out. Creates the key file when it does not exist,
  // and replaces a damaged one (see LoadProtectKey); its folder must exist.
  // Error: "proteção de dados falhou: <cause>".
  std::expected<std::string, std::string> Protect(std::string_view plain) const;

  // Sealed bytes in, the original bytes out. Never creates or replaces a key.
  // Error message: "desproteção de dados falhou: <cause>", the cause one of
  // "dados vazios", "formato desconhecido", "versão <n> não suportada",
  // "dados truncados", "dados danificados ou protegidos por outro usuário ou
  // máquina", or the key file's own problem.
  std::expected<std::string, UnprotectError> Unprotect(std::string_view sealed) const;

 private:
  ProtectKeySource source_;
};

}  // namespace limpera::platform
