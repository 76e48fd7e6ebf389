/*
 * Replaces and reads whole files through POSIX descriptors. A write goes to a temporary file
 * beside the target, is flushed and closed, and only then renamed over it, so a failure before the
 * rename leaves the earlier file in place. A read accepts regular files up to a size limit and
 * tells a missing file from an unreadable one.
 */
#include "settings/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace limpera::settings {
namespace {

// Sole owner of a descriptor, closed when the scope ends, so early returns do not leak it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closing reports late write errors (some file systems flush on close).
  int reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // Forgotten even when close fails, so the destructor does not close the number twice.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string describe(const std::filesystem::path& p, int err) { return p.string() + ": " + std::strerror(err); }

}  // namespace

std::expected<void, std::string> WriteFileWhole(const std::filesystem::path& file, std::string_view bytes,
                                                mode_t mode) {
  // Same folder as the target, because rename cannot cross file systems; mkostemp fills in the X's
  // in place.
  std::string tmpl = file.string() + ".tmp.XXXXXX";
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return std::unexpected(describe(file, errno));
  Fd fd(raw);
  const std::filesystem::path tmp(tmpl);
  // Takes the error code by value, since closing and unlinking may change errno before the message
  // is built.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(describe(file, err));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // A write may take only part: 4 of 10 bytes leaves 6 for the next pass.
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return fail(EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so after a crash the name does not point at contents that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.reset() != 0) return fail(errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno);
  // The rename itself is durable only once the folder is flushed; a failure
  // here does not undo a completed replacement, so it is not an error.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, ReadError> ReadFileWhole(const std::filesystem::path& file, std::size_t maxBytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test below
  // then refuses it.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    int err = errno;
    return std::unexpected(ReadError{err == ENOENT ? ReadFailure::Missing : ReadFailure::Unreadable,
                                     describe(file, err)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{ReadFailure::Unreadable, describe(file, errno)});
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(ReadError{ReadFailure::Unreadable, file.string() + ": não é um arquivo comum"});
  }
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    return std::unexpected(ReadError{ReadFailure::Unreadable, file.string() + ": arquivo grande demais"});
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadError{ReadFailure::Unreadable, describe(file, errno)});
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked again because the file may grow after fstat; exactly maxBytes is still accepted.
    if (out.size() > maxBytes) {
      return std::unexpected(ReadError{ReadFailure::Unreadable, file.string() + ": arquivo grande demais"});
    }
  }
  return out;
}

}  // namespace limpera::settings
