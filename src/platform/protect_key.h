#pragma once
// The secret a user's protected data is sealed under: a random key kept in a
// file of its own (mode 0600) and the machine's identity that the derivation
// mixes in, so neither another account nor a copy of the data folder on
// another machine opens it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace limpera::platform {

inline constexpr std::size_t kProtectKeySize = 32;
using ProtectKey = std::array<std::uint8_t, kProtectKeySize>;

enum class KeyFailure {
  Missing,     // no key file
  Damaged,     // a file that holds no key (wrong length): nothing sealed under it opens again
  Unreadable,  // the file could not be read just now (permissions, I/O); it may be fine
};
struct KeyError {
  KeyFailure kind;
  std::string message;  // Portuguese, naming the file
};

// Reads the key file. With `create` set, a missing key is made (random) and
// published atomically; two processes racing to create it end up with the
// same key (the loser reads the winner's file). A damaged key file is kept
// as "<file>.bad" (platform::SetAside), logged, and replaced by a new key, so
// protecting works again; what was sealed under the damaged one stays
// unopenable. An unreadable file is never replaced. The folder holding the
// file must exist.
std::expected<ProtectKey, KeyError> LoadProtectKey(const std::filesystem::path& keyFile, bool create);

// The first non-empty identity found among the files, in order (first line,
// blanks trimmed); empty when none holds one.
std::string ReadMachineId(const std::vector<std::filesystem::path>& candidates);

}  // namespace limpera::platform
