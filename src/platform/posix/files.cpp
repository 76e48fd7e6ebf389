/*
 * Reads, writes, replaces and moves files through POSIX calls and reports most failures as
 * returned values carrying the system's error text. ReadWholeFile and ReadFileHead both open
 * through openRegular, so they share its refusal of anything but regular files.
 * ReplaceFileAtomically and OutputFile::Write both rely on WriteAll for short and interrupted
 * writes. An OutputFile pairs a descriptor with a flag that says whether Close may close it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/unique_fd.h"

namespace limpera::platform {
namespace {

using posix::UniqueFd;

std::string describe(const std::filesystem::path& p, int err) { return PathText(p) + ": " + std::strerror(err); }

mode_t modeOf(FileAccess access) {
  switch (access) {
    case FileAccess::OwnerOnly: return 0600;
    case FileAccess::OwnerExecutable: return 0700;
    case FileAccess::ReadableByAll: return 0644;
  }
  return 0600;
}

// Opens a regular file for reading without blocking on a pipe or device
// under its name; `flags` adds to O_RDONLY.
std::expected<UniqueFd, ReadError> openRegular(const std::filesystem::path& file, int flags, struct stat& st) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
  if (!fd.Ok()) {
    // Saved first, because building the message could change errno.
    const int err = errno;
    return std::unexpected(
        ReadError{err == ENOENT ? ReadFailure::Missing : ReadFailure::Unreadable, describe(file, err)});
  }
  // Asks the open descriptor rather than the name, so the file checked is the very one that will
  // be read.
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(ReadError{ReadFailure::Unreadable, describe(file, errno)});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ReadError{ReadFailure::Unreadable, PathText(file) + ": não é um arquivo comum"});
  }
  return fd;
}

}  // namespace

namespace posix {

// Returns 0 once all n bytes are written, otherwise an errno value. A short write advances p and
// loops: with n = 10 and 4 bytes taken, the next call offers the remaining 6.
int WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace posix

// Writes a temporary file beside the target and renames it over the target, so a reader opening
// the name finds either the old content or the complete new one. It has to be in the same folder
// because rename cannot cross file systems.
std::expected<void, std::string> ReplaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                       FileAccess access) {
  std::string tmpl = file.string() + ".tmp.XXXXXX";
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.Ok()) return std::unexpected(describe(file, errno));
  const std::filesystem::path tmp(tmpl);
  auto fail = [&](int err) -> std::expected<void, std::string> {
    fd.Reset();
    ::unlink(tmp.c_str());
    return std::unexpected(describe(file, err));
  };
  // mkostemp creates the file as 0600; the wanted mode is set before any byte is written, and
  // fchmod ignores the umask.
  if (::fchmod(fd.Get(), modeOf(access)) != 0) return fail(errno);
  if (int err = posix::WriteAll(fd.Get(), bytes.data(), bytes.size()); err != 0) return fail(err);
  // Must come before the rename: otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd.Get()) != 0) return fail(errno);
  if (fd.Reset() != 0) return fail(errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno);
  // The rename itself is durable only once the folder is flushed; a failure
  // here does not undo a completed replacement, so it is not an error.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.Ok()) ::fsync(dir.Get());
  return {};
}

std::expected<std::string, ReadError> ReadWholeFile(const std::filesystem::path& file, std::size_t maxBytes) {
  struct stat st {};
  auto opened = openRegular(file, 0, st);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(*opened);
  const auto tooLarge = [&] {
    return std::unexpected(ReadError{ReadFailure::Unreadable, PathText(file) + ": arquivo grande demais"});
  };
  // Spares reading a file already known to be too big; the check inside the loop catches one that
  // grows after fstat.
  if (static_cast<std::size_t>(st.st_size) > maxBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadError{ReadFailure::Unreadable, describe(file, errno)});
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return tooLarge();
  }
  return out;
}

// Unlike ReadWholeFile, this cuts a larger file off at maxBytes instead of refusing it, and
// O_NOFOLLOW rejects a symbolic link as the last path component. A 3-byte file read with maxBytes
// 8 gives a 3-byte string.
std::expected<std::string, ReadError> ReadFileHead(const std::filesystem::path& file, std::size_t maxBytes) {
  struct stat st {};
  auto opened = openRegular(file, O_NOFOLLOW, st);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd fd = std::move(*opened);
  std::string out(maxBytes, '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    const ssize_t n = ::read(fd.Get(), out.data() + got, maxBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadError{ReadFailure::Unreadable, describe(file, errno)});
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// True means moved; false means the target name was taken and nothing changed. Both names must be
// on one file system, since link cannot cross to another.
std::expected<bool, std::string> MoveWithoutReplacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  // link() never replaces an existing name, unlike rename(); the old name
  // goes only once the file is under the new one.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(describe(from, errno));
  }
  if (::unlink(from.c_str()) != 0) {
    // Removing the new name again undoes the move; errno is saved first because that second unlink
    // may overwrite it.
    const int err = errno;
    ::unlink(to.c_str());
    return std::unexpected(describe(from, err));
  }
  return true;
}

std::expected<OutputFile, std::string> OutputFile::Open(const std::filesystem::path& file, OpenMode mode,
                                                        FileAccess access) {
  const int how = mode == OpenMode::Append ? O_APPEND : O_TRUNC;
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | how | O_CLOEXEC | O_NOFOLLOW, modeOf(access)));
  if (!fd.Ok()) return std::unexpected(describe(file, errno));
  // open() applies the mode only to a new file (and through the umask). A
  // log someone else owns is still written to when it cannot be narrowed.
  if (::fchmod(fd.Get(), modeOf(access)) != 0 && mode == OpenMode::Truncate)
    return std::unexpected(describe(file, errno));
  return OutputFile(fd.Release(), true);
}

std::optional<OutputFile> OutputFile::StandardError() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return std::nullopt;
  // Marked as not owned, so Close and the destructor leave descriptor 2 open.
  return OutputFile(STDERR_FILENO, false);
}

std::expected<void, std::string> OutputFile::Write(std::string_view bytes) {
  if (handle_ < 0) return std::unexpected(std::string(std::strerror(EBADF)));
  if (int err = posix::WriteAll(static_cast<int>(handle_), bytes.data(), bytes.size()); err != 0)
    return std::unexpected(std::string(std::strerror(err)));
  return {};
}

// Both fields are cleared before close runs, so a second call, or the destructor after an explicit
// Close, does nothing. The descriptor is given up even when close reports an error.
std::expected<void, std::string> OutputFile::Close() {
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (fd < 0 || !std::exchange(owned_, false)) return {};
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

bool EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // mkdir applies the umask, which can only remove bits: 0700 stays private.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // mkdir also reports EEXIST for a plain file of that name, so the type is checked here.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Only a folder belonging to the effective user is narrowed; 0755 & 0700 gives 0700.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(folder.c_str(), st.st_mode & 0700);
  return true;
}

bool RemoveFileName(const std::filesystem::path& file) {
  return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

std::FILE* OpenForReading(const std::filesystem::path& file) { return std::fopen(file.c_str(), "rbe"); }

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& file) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not at its target.
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace limpera::platform
