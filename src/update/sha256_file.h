#pragma once
// Fingerprints of downloaded files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace limpera::update {

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in 64 KiB
// blocks (memory does not grow with the file). Error: "<path>: <reason>".
std::expected<std::string, std::string> Sha256File(const std::filesystem::path& path);

// The file's size in bytes; 0 when it cannot be read.
std::uint64_t FileSize(const std::filesystem::path& path);

}  // namespace limpera::update
