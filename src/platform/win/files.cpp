#include "platform/files.h"

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/random.h"
#include "platform/win/private_acl.h"
#include "platform/win/wide_text.h"

#include <fcntl.h>
#include <io.h>

// Access on Windows follows the folder: EnsurePrivateFolder gives the data
// folders an access list of their own for the user (and the system), which
// the files made in them inherit, so FileAccess asks for nothing more here.
namespace limpera::platform {
namespace {

using win::UniqueHandle;

// The code comes in by value, so GetLastError has been read before PathText runs and could change
// it.
std::string describe(const std::filesystem::path& p, DWORD err) { return PathText(p) + ": " + win::ErrorText(err); }

// ERROR_PATH_NOT_FOUND means a parent folder is absent, which counts as the file being absent too.
bool isMissing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

DWORD writeAll(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    const DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!::WriteFile(h, p, chunk, &written, nullptr)) return ::GetLastError();
    // Success with nothing written would repeat this loop forever, so it becomes an error.
    if (written == 0) return ERROR_WRITE_FAULT;
    p += written;
    n -= written;
  }
  return 0;
}

std::string randomSuffix() {
  if (auto hex = RandomHex(6)) return *hex;
  // Without random bytes, the process id and the milliseconds since boot form the name; CREATE_NEW
  // in the caller still refuses one that exists.
  return std::to_string(::GetCurrentProcessId()) + "." + std::to_string(::GetTickCount64());
}

}  // namespace

std::expected<void, std::string> ReplaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                                       FileAccess) {
  std::filesystem::path tmp;
  UniqueHandle h;
  // CREATE_NEW makes the name and the claim to it one step. A taken name gets a new suffix, up to
  // 16 times; another error, such as a missing folder, ends the loop at once.
  for (int attempt = 0; attempt < 16 && !h.Ok(); ++attempt) {
    tmp = file;
    tmp += ".tmp." + randomSuffix();
    h = UniqueHandle(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.Ok() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h.Ok()) return std::unexpected(describe(file, ::GetLastError()));
  // Callers pass GetLastError() as the argument, so the code is read before the cleanup here can
  // overwrite it. The handle goes first because it was opened without sharing, and DeleteFileW
  // would fail while it is open.
  auto fail = [&](DWORD err) -> std::expected<void, std::string> {
    h.Reset();
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(describe(file, err));
  };
  if (DWORD err = writeAll(h.Get(), bytes.data(), bytes.size()); err != 0) return fail(err);
  // The content must reach the disk before the rename does, or a power cut could leave the final
  // name on incomplete data.
  if (!::FlushFileBuffers(h.Get())) return fail(::GetLastError());
  // Closed before the move, since a file held open without delete sharing cannot be renamed.
  if (!h.Reset()) return fail(::GetLastError());
  // rename() onto an existing name fails here; MoveFileExW replaces it in
  // one step and returns only once the change is on disk.
  if (!::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(::GetLastError());
  return {};
}

// Links are followed here, unlike in ReadFileHead. Full sharing lets other programs write, rename
// or delete the file during the read.
std::expected<std::string, ReadError> ReadWholeFile(const std::filesystem::path& file, std::size_t maxBytes) {
  UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.Ok()) {
    const DWORD err = ::GetLastError();
    return std::unexpected(ReadError{isMissing(err) ? ReadFailure::Missing : ReadFailure::Unreadable, describe(file, err)});
  }
  // Names such as NUL, and pipes, open like files but have no size to check.
  if (::GetFileType(h.Get()) != FILE_TYPE_DISK) {
    return std::unexpected(ReadError{ReadFailure::Unreadable, PathText(file) + ": não é um arquivo comum"});
  }
  const auto tooLarge = [&] {
    return std::unexpected(ReadError{ReadFailure::Unreadable, PathText(file) + ": arquivo grande demais"});
  };
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.Get(), &size)) return std::unexpected(ReadError{ReadFailure::Unreadable, describe(file, ::GetLastError())});
  // Exactly maxBytes is accepted: with a limit of 100, a file of 100 bytes passes and one of 101
  // is refused before any read.
  if (static_cast<unsigned long long>(size.QuadPart) > maxBytes) return tooLarge();
  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &n, nullptr))
      return std::unexpected(ReadError{ReadFailure::Unreadable, describe(file, ::GetLastError())});
    if (n == 0) break;
    out.append(buf, n);
    // The file may have grown since its size was taken, so the limit is checked again after each
    // piece; out passes it by at most one buffer.
    if (out.size() > maxBytes) return tooLarge();
  }
  return out;
}

std::expected<std::string, ReadError> ReadFileHead(const std::filesystem::path& file, std::size_t maxBytes) {
  UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Ok()) {
    const DWORD err = ::GetLastError();
    return std::unexpected(ReadError{isMissing(err) ? ReadFailure::Missing : ReadFailure::Unreadable, describe(file, err)});
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The handle is on the link itself, not its target, so the reparse attribute shows up here and
  // the link is refused.
  if (::GetFileType(h.Get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.Get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return std::unexpected(ReadError{ReadFailure::Unreadable, PathText(file) + ": não é um arquivo comum"});
  }
  // The whole limit is allocated at once and trimmed at the end: with maxBytes 16, a 10-byte file
  // ends with got = 10 and returns 10 bytes.
  std::string out(maxBytes, '\0');
  std::size_t got = 0;
  while (got < maxBytes) {
    const std::size_t want = maxBytes - got;
    DWORD n = 0;
    if (!::ReadFile(h.Get(), out.data() + got, want > (1u << 30) ? (1u << 30) : static_cast<DWORD>(want), &n, nullptr))
      return std::unexpected(ReadError{ReadFailure::Unreadable, describe(file, ::GetLastError())});
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

std::expected<bool, std::string> MoveWithoutReplacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing name is never replaced; a
  // link is moved as itself.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  const DWORD err = ::GetLastError();
  // A taken target is an answer, not a failure: SetAside goes on to its next name on false. A
  // missing source takes the error path below.
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return std::unexpected(describe(from, err));
}

std::expected<OutputFile, std::string> OutputFile::Open(const std::filesystem::path& file, OpenMode mode,
                                                        FileAccess) {
  // FILE_APPEND_DATA alone makes every write land at the end, as O_APPEND.
  const DWORD access = mode == OpenMode::Append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  // An appended file (the log) is shared with other writers, as O_APPEND
  // files are: a second instance of the program writes its lines into the
  // same log. A truncated one has one writer.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE | (mode == OpenMode::Append ? FILE_SHARE_WRITE : 0);
  // The name itself is opened, never what a link in its place points to.
  UniqueHandle h(::CreateFileW(file.c_str(), access, share, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Ok()) return std::unexpected(describe(file, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.Get(), &info)) return std::unexpected(describe(file, ::GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return std::unexpected(PathText(file) + ": é um link; não será seguido");
  if (mode == OpenMode::Truncate && !::SetEndOfFile(h.Get())) return std::unexpected(describe(file, ::GetLastError()));
  return OutputFile(reinterpret_cast<std::intptr_t>(h.Release()), true);
}

// The handle belongs to the process, so it is passed as not owned and Close() leaves it open. A
// process without standard handles gets nothing.
std::optional<OutputFile> OutputFile::StandardError() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
  return OutputFile(reinterpret_cast<std::intptr_t>(h), false);
}

std::expected<void, std::string> OutputFile::Write(std::string_view bytes) {
  // -1 marks a closed object; writing after Close() gives an error without reaching the system.
  if (handle_ == -1) return std::unexpected(win::ErrorText(ERROR_INVALID_HANDLE));
  if (DWORD err = writeAll(reinterpret_cast<HANDLE>(handle_), bytes.data(), bytes.size()); err != 0)
    return std::unexpected(win::ErrorText(err));
  return {};
}

std::expected<void, std::string> OutputFile::Close() {
  // The handle is forgotten before it is closed, so a second Close() does nothing and succeeds,
  // even when the first one failed.
  const std::intptr_t h = std::exchange(handle_, -1);
  if (h == -1 || !std::exchange(owned_, false)) return {};
  if (!::CloseHandle(reinterpret_cast<HANDLE>(h))) return std::unexpected(win::LastErrorText());
  return {};
}

bool EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::filesystem::path partial = folder.root_path();
  for (const auto& part : folder.relative_path()) {
    partial /= part;
    if (::CreateDirectoryW(partial.c_str(), nullptr)) {
      (void)win::MakePrivate(partial);
    } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  const DWORD attrs = ::GetFileAttributesW(folder.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // A folder made by an earlier version, or by hand, or one that LOCALAPPDATA
  // points at elsewhere (a shared drive), is narrowed as well. A file
  // system without access lists (FAT) keeps what it has.
  (void)win::MakePrivate(folder);
  return true;
}

bool RemoveFileName(const std::filesystem::path& file) {
  if (::DeleteFileW(file.c_str())) return true;
  // The aim is that the name is gone, so one that was already absent counts as success.
  return isMissing(::GetLastError());
}

// Not through _wfopen: the C runtime shares the file for reading and
// writing but not for deletion, so a file being read (an installer being
// hashed) could not be removed or renamed over meanwhile, as it can where
// the system has no such rule. The handle is not inherited by children.
std::FILE* OpenForReading(const std::filesystem::path& file) {
  UniqueHandle h(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.Ok()) {
    const DWORD err = ::GetLastError();
    errno = isMissing(err) ? ENOENT
            : err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION ? EACCES
            : err == ERROR_TOO_MANY_OPEN_FILES ? EMFILE
            : err == ERROR_NOT_ENOUGH_MEMORY ? ENOMEM
                                              : EIO;
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h.Get()), _O_RDONLY | _O_BINARY);
  if (fd == -1) return nullptr;
  h.Release();  // the descriptor owns it now
  std::FILE* f = ::_fdopen(fd, "rb");
  if (!f) ::_close(fd);
  return f;
}

std::optional<FileIdentity> IdentityOf(const std::filesystem::path& file) {
  // Zero access asks for metadata alone, so a file another program holds without sharing can still
  // be identified. Backup semantics are needed to open folders, and a link yields its own
  // identity, not its target's.
  UniqueHandle h(::CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Ok()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.Get(), &info)) return std::nullopt;
  // Widened before the shift, as shifting a 32-bit value by 32 is undefined: high 1 and low 2 give
  // 0x100000002. Hard links to one file share this pair.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace limpera::platform
