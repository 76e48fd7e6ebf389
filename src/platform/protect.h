#pragma once
// Protection of small secrets at rest (the saved connection with its
// password): authenticated encryption bound to the current user and machine.
//
// Sealed form: "LMPR" | version 0x01 | 12-byte nonce | ciphertext | 16-byte tag.
// The cipher is AES-256-GCM under a key derived with HKDF-SHA256 from the
// user's random key (input keying material) and the machine identity
// (salt). The magic and version are authenticated too, so any changed byte,
// another user's or machine's key, or an empty input fails to open.
//
// Where the random key lives (Linux): in the desktop's keyring (the Secret
// Service: GNOME Keyring, KWallet) when one answers on the session bus,
// else in a key file beside the sealed files. A key file found while a
// keyring answers is moved into it: the file is removed only once the
// keyring holds the key and gave it back unchanged, and a marker file then
// says the key is in the keyring, so a later session without one neither
// makes a second key nor takes the sealed files for damaged. Windows seals
// with DPAPI instead and has no key of its own.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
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
  // Keep the key in the session's keyring when one answers (Linux).
  bool keyring = false;
  // The file that says the key is in the keyring; empty: none.
  std::filesystem::path keyringMarker{};
  // How long one question to the keyring may take. After one that took
  // longer, the keyring is not asked again by this Protector (and its copies).
  std::chrono::milliseconds keyringTimeout{2000};
};

// The key file ".limpera-key" in `folder` and /etc/machine-id, then
// /var/lib/dbus/machine-id; on Linux the keyring too, with the marker
// ".limpera-keyring" in `folder`.
ProtectKeySource ProtectKeySourceIn(const std::filesystem::path& folder);

// Where the key of the saved settings is kept, as the login form tells it.
enum class KeyStorage {
  Keyring,  // the desktop's keyring (Secret Service)
  File,     // the key file beside the settings (no keyring answers)
  Dpapi,    // Windows data protection
};
// "keyring", "file" or "dpapi".
const char* KeyStorageText(KeyStorage where);


struct UnprotectError {
  // True when these sealed bytes can never be opened with this user's key as
  // it stands: changed or foreign bytes, a missing or damaged key. False when
  // the key could not be read just now (the data may open later).
  bool permanent = false;
  std::string message;
};

// The key and machine identity are read on every call (only the keyring's
// failure to answer is remembered), so one instance may be used from
// several threads.
class Protector {
 public:
  explicit Protector(ProtectKeySource source);

  // Where the key is or will be kept: the keyring when it holds the key or
  // answers now (asking it, at most every few seconds, within its time
  // limit), the file otherwise. Any thread.
  KeyStorage Storage() const;

  // Bytes in, sealed bytes out. Creates the key file when it does not exist,
  // and replaces a damaged one (see LoadProtectKey); its folder must exist.
  // Error: "proteção de dados falhou: <cause>".
  std::expected<std::string, std::string> Protect(std::string_view plain) const;

  // Sealed bytes in, the original bytes out. Never creates or replaces a
  // key (it may move a key file into the keyring that has appeared).
  // Error message: "desproteção de dados falhou: <cause>", the cause one of
  // "dados vazios", "formato desconhecido", "versão <n> não suportada",
  // "dados truncados", "dados danificados ou protegidos por outro usuário ou
  // máquina", or the key file's own problem.
  std::expected<std::string, UnprotectError> Unprotect(std::string_view sealed) const;

  // What the keyring said last (shared by copies); Linux only.
  struct KeyringMemory;

 private:
  ProtectKeySource source_;
  std::shared_ptr<KeyringMemory> keyringMemory_;
};

}  // namespace limpera::platform
