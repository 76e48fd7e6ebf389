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

// Reads the key file; when it does not exist and `create` is set, makes a new
// random key and publishes it atomically. Two processes racing to create it
// end up with the same key (the loser reads the winner's file). The folder
// holding the file must exist. Errors are Portuguese texts naming the file.
std::expected<ProtectKey, std::string> LoadProtectKey(const std::filesystem::path& keyFile, bool create);

// The first non-empty identity found among the files, in order (first line,
// blanks trimmed); empty when none holds one.
std::string ReadMachineId(const std::vector<std::filesystem::path>& candidates);

}  // namespace limpera::platform
