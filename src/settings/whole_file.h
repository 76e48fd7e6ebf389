#pragma once
// Files written and read whole. A write goes to a temporary name in the same
// folder, is flushed to disk and renamed into place, so a reader (or a crash)
// sees either the earlier file or the new one, never a part; concurrent
// writers each use their own temporary and the last rename wins.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace limpera::settings {

// Replaces `file` with `bytes`, permissions `mode`. The folder must exist.
// Temporaries are named "<file name>.tmp.<random>" (never ending in ".json").
// Error: "<path>: <system error text>"; on failure the earlier file is intact
// and no temporary is left behind.
std::expected<void, std::string> WriteFileWhole(const std::filesystem::path& file, std::string_view bytes,
                                                mode_t mode);

enum class ReadFailure { Missing, Unreadable };
struct ReadError {
  ReadFailure kind;
  std::string message;  // "<path>: <cause>"
};

// The whole content of a regular file of at most `maxBytes`. Does not block
// on a pipe or device that carries the name, and refuses anything but a
// regular file (kind Unreadable).
std::expected<std::string, ReadError> ReadFileWhole(const std::filesystem::path& file,
                                                    std::size_t maxBytes = std::size_t{64} << 20);

}  // namespace limpera::settings
