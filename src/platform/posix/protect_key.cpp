/*
 * Loads the protection key from its file, creates it on request, and picks the machine identity
 * text. LoadProtectKey tries readKey first; only a missing or damaged file leads on to createKey,
 * and a damaged one must first give up its name through SetAside. createKey can itself fall back
 * to readKey when another creator has published a key first. Nothing is kept between calls: the
 * kind in the returned KeyError decides the next step.
 */
#include "platform/protect_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <spdlog/spdlog.h>

#include "platform/posix/unique_fd.h"
#include "platform/set_aside.h"

namespace limpera::platform {
namespace {

using posix::UniqueFd;

std::string sysError(int err) { return std::strerror(err); }

std::string describe(const std::filesystem::path& p, int err) {
  return p.string() + ": " + sysError(err);
}

std::unexpected<KeyError> keyError(KeyFailure kind, std::string message) {
  return std::unexpected(KeyError{kind, std::move(message)});
}

std::expected<ProtectKey, KeyError> readKey(const std::filesystem::path& keyFile) {
  // With O_NOFOLLOW a symbolic link as the last path component fails to open; that counts as
  // Unreadable, so LoadProtectKey leaves it in place.
  UniqueFd fd(::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Ok()) {
    // Copied before the message strings are built, since calls made meanwhile may change errno.
    const int err = errno;
    return keyError(err == ENOENT ? KeyFailure::Missing : KeyFailure::Unreadable, describe(keyFile, err));
  }
  ProtectKey key{};
  std::size_t got = 0;
  // One byte more than the key so a longer (foreign or damaged) file is caught.
  std::uint8_t buf[kProtectKeySize + 1];
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.Get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return keyError(KeyFailure::Unreadable, describe(keyFile, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A 20-byte file ends the loop at 20. A 40-byte file fills the buffer and stops at 33, so the
  // message reports 33 for any longer file.
  if (got != kProtectKeySize) {
    return keyError(KeyFailure::Damaged, "chave de proteção inválida em " + keyFile.string() + " (" +
                                             std::to_string(got) + " bytes)");
  }
  std::memcpy(key.data(), buf, kProtectKeySize);
  return key;
}

// The key is written whole to a private temporary and then hard-linked to its
// final name: link() never replaces an existing file, so a reader never sees a
// half-written key and a concurrent creator cannot clobber the winner's.
std::expected<ProtectKey, KeyError> createKey(const std::filesystem::path& keyFile) {
  ProtectKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return keyError(KeyFailure::Unreadable, "gerador aleatório indisponível");
  }
  std::string tmpl = keyFile.string() + ".tmp.XXXXXX";
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return keyError(KeyFailure::Unreadable, describe(keyFile.parent_path(), errno));
  UniqueFd fd(raw);
  std::filesystem::path tmp(tmpl);
  // Takes the error by value because unlink() may overwrite errno before the message is built.
  auto fail = [&](int err) -> std::expected<ProtectKey, KeyError> {
    ::unlink(tmp.c_str());
    return keyError(KeyFailure::Unreadable, describe(keyFile, err));
  };
  if (::fchmod(fd.Get(), 0600) != 0) return fail(errno);
  if (int err = posix::WriteAll(fd.Get(), key.data(), key.size()); err != 0) return fail(err);
  // Flushed before link() so that the final name is not given to contents still waiting to be
  // written.
  if (::fsync(fd.Get()) != 0) return fail(errno);
  int linked = ::link(tmp.c_str(), keyFile.c_str());
  // Saved before unlink(), which may change it. Removing the temporary name leaves the linked file
  // intact under its final one.
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  if (linkErr == EEXIST) return readKey(keyFile);
  return keyError(KeyFailure::Unreadable, describe(keyFile, linkErr));
}

std::string trim(std::string s) {
  const char* blanks = " \t\r\n";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(blanks);
  // For " ab\n", b is 1 and e is 2, so two characters are kept.
  return s.substr(b, e - b + 1);
}

}  // namespace

std::expected<ProtectKey, KeyError> LoadProtectKey(const std::filesystem::path& keyFile, bool create) {
  auto key = readKey(keyFile);
  if (key || !create) return key;
  switch (key.error().kind) {
    case KeyFailure::Unreadable:
      return key;  // may be a passing problem: the key in it may still be good
    case KeyFailure::Damaged: {
      // The name must be free before createKey runs: otherwise its link() would meet EEXIST and
      // readKey would report the same damaged file again.
      auto aside = SetAside(keyFile);
      if (!aside) return keyError(KeyFailure::Damaged, key.error().message + "; " + aside.error());
      spdlog::info("Chave de proteção danificada ({}) guardada como {}; uma nova será criada", key.error().message,
                   aside->string());
      return createKey(keyFile);
    }
    case KeyFailure::Missing:
      break;
  }
  return createKey(keyFile);
}

std::string ReadMachineId(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& p : candidates) {
    std::ifstream in(p);
    std::string line;
    if (in && std::getline(in, line)) {
      if (auto id = trim(line); !id.empty()) return id;
    }
  }
  return {};
}

}  // namespace limpera::platform
