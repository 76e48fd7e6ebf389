#pragma once
// Files this program writes and reads: whole files replaced atomically,
// files written piece by piece (logs, downloads, small scripts), folders
// private to the user, and which file a name stands for. Paths are
// std::filesystem::path everywhere; errors are texts "<path>: <cause>".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace limpera::platform {

// Who may use a file this program creates. Where the system has permission
// bits these are 0600, 0700 and 0644; they are applied also when the file
// existed with wider ones.
enum class FileAccess {
  OwnerOnly,        // saved settings, reports, logs, pages carrying a secret
  OwnerExecutable,  // a script this program hands over to
  ReadableByAll,    // a downloaded installer
};

// Replaces `file` with `bytes`. A write goes to a temporary name in the same
// folder ("<file name>.tmp.<random>", never ending in ".json"), is flushed
// to disk and then renamed over the old name, so a reader (or a crash) sees
// either the earlier file or the new one, never a part; concurrent writers
// each use their own temporary and the last rename wins. The folder must
// exist. On failure the earlier file is intact and no temporary is left.
std::expected<void, std::string> ReplaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                       FileAccess access);

enum class ReadFailure { Missing, Unreadable };
struct ReadError {
  ReadFailure kind;
  std::string message;  // "<path>: <cause>"
};

// The whole content of a regular file of at most `maxBytes`. Does not block
// on a pipe or device that carries the name, and refuses anything but a
// regular file (kind Unreadable).
std::expected<std::string, ReadError> ReadWholeFile(const std::filesystem::path& file,
                                                    std::size_t maxBytes = std::size_t{64} << 20);

// At most the first `maxBytes` bytes of a regular file (all of a shorter
// one). The name itself is read: a link in its place is refused, as is
// anything but a regular file (kind Unreadable), without blocking on a pipe.
std::expected<std::string, ReadError> ReadFileHead(const std::filesystem::path& file, std::size_t maxBytes);

// Gives the file `from` the name `to` only when no file has that name yet:
// an existing one is never replaced, not even for a moment. Works on the
// name itself (a link is moved, not what it points to). True when moved,
// false when `to` was taken (`from` then stays); an error "<from>: <cause>"
// otherwise, with `from` left where it was.
std::expected<bool, std::string> MoveWithoutReplacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// How OutputFile::Open treats what is already there.
enum class OpenMode { Truncate, Append };

// One file open for writing. Never opens through a symbolic link planted in
// its place. Move-only; closes on destruction.
class OutputFile {
 public:
  static std::expected<OutputFile, std::string> Open(const std::filesystem::path& file, OpenMode mode,
                                                     FileAccess access);
  // The process's standard error when it has one (not owned: never closed).
  static std::optional<OutputFile> StandardError();

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes` (retrying short writes); the system's error text
  // on failure.
  std::expected<void, std::string> Write(std::string_view bytes);
  // Closes now, reporting a late write error some file systems give only
  // then. Further writes fail.
  std::expected<void, std::string> Close();

 private:
  OutputFile(std::intptr_t handle, bool owned) : handle_(handle), owned_(owned) {}
  std::intptr_t handle_ = -1;
  bool owned_ = false;
};

// Creates the folder and every missing parent, private to the user. The
// folder itself, when it already exists with access for others (made by an
// earlier version, or by hand), is narrowed; parents that already exist are
// left as they are. True when the folder exists afterwards.
bool EnsurePrivateFolder(const std::filesystem::path& folder);

// Removes the name `file`: a link itself, never what it points to; never a
// folder. True when the name is gone afterwards, also when it was not there.
bool RemoveFileName(const std::filesystem::path& file);

// Which file a name stands for right now (the name itself: a link is not
// followed). Files here are replaced by rename, so a replacement always has
// another identity.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Nothing when the name does not exist (or cannot be examined).
std::optional<FileIdentity> IdentityOf(const std::filesystem::path& file);

// Opens `file` for reading in binary mode as a C stream, not passed on to
// programs this process starts. nullptr on failure, with errno set.
std::FILE* OpenForReading(const std::filesystem::path& file);

// A path as UTF-8 text, for messages and for libraries that take narrow
// strings (on some systems a path's own characters are wide).
std::string PathText(const std::filesystem::path& path);

}  // namespace limpera::platform
