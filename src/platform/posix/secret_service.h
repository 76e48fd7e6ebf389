#pragma once
// The desktop's keyring (GNOME Keyring, KWallet: the freedesktop Secret
// Service, through libsecret), for the one secret limpera keeps there: the
// key that seals the saved settings of one data folder. Linux side only.
#include <chrono>
#include <string>
#include <string_view>

namespace limpera::platform::posix {

enum class KeyringAnswer {
  Found,        // the item exists; `secret` holds it
  Absent,       // the keyring answered: no such item
  Unavailable,  // no session bus, no keyring on it, an error, or no answer in time
};

struct KeyringReply {
  KeyringAnswer answer = KeyringAnswer::Unavailable;
  std::string secret;
  std::string problem;  // why it is unavailable (Portuguese, with the library's words)
  bool timedOut = false;
};

// Every call waits at most `limit` (then gives up and says Unavailable,
// timedOut): a keyring that hangs never holds up the program. Without a
// session bus (neither DBUS_SESSION_BUS_ADDRESS nor $XDG_RUNTIME_DIR/bus)
// nothing is asked at all. Any thread.
KeyringReply LookupKeyringSecret(std::string_view folder, std::chrono::milliseconds limit);
// Found when stored (the secret is not echoed back in it).
KeyringReply StoreKeyringSecret(std::string_view folder, std::string_view secret, std::chrono::milliseconds limit);
// Found when removed or already gone.
KeyringReply ClearKeyringSecret(std::string_view folder, std::chrono::milliseconds limit);

}  // namespace limpera::platform::posix
