#include "platform/protect_key.h"

#include <cstring>
#include <fstream>
#include <span>

#include <spdlog/spdlog.h>

#include "platform/files.h"
#include "platform/protect.h"
#include "platform/random.h"
#include "platform/set_aside.h"

namespace limpera::platform {
namespace {

std::unexpected<KeyError> keyError(KeyFailure kind, std::string message) {
  return std::unexpected(KeyError{kind, std::move(message)});
}

std::expected<ProtectKey, KeyError> readKey(const std::filesystem::path& keyFile) {
  // One byte more than the key so a longer (foreign or damaged) file is caught.
  auto bytes = ReadFileHead(keyFile, kProtectKeySize + 1);
  if (!bytes) {
    const bool missing = bytes.error().kind == ReadFailure::Missing;
    return keyError(missing ? KeyFailure::Missing : KeyFailure::Unreadable, bytes.error().message);
  }
  if (bytes->size() != kProtectKeySize) {
    return keyError(KeyFailure::Damaged, "chave de proteção inválida em " + PathText(keyFile) + " (" +
                                             std::to_string(bytes->size()) + " bytes)");
  }
  ProtectKey key{};
  std::memcpy(key.data(), bytes->data(), kProtectKeySize);
  return key;
}

// The key is written whole (and flushed) under a temporary name of its own,
// then moved to its final name without replacing: a reader never sees a
// half-written key, and a concurrent creator that got there first keeps its
// key, which is then read back.
std::expected<ProtectKey, KeyError> createKey(const std::filesystem::path& keyFile) {
  ProtectKey key{};
  if (!FillRandom(std::as_writable_bytes(std::span(key))))
    return keyError(KeyFailure::Unreadable, "gerador aleatório indisponível");
  const auto suffix = RandomHex(6);
  if (!suffix) return keyError(KeyFailure::Unreadable, "gerador aleatório indisponível");
  auto tmp = keyFile;
  tmp += ".tmp." + *suffix;
  auto written = ReplaceFileAtomically(tmp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                       FileAccess::OwnerOnly);
  if (!written) return keyError(KeyFailure::Unreadable, written.error());
  auto moved = MoveWithoutReplacing(tmp, keyFile);
  if (moved && *moved) return key;
  RemoveFileName(tmp);
  if (moved) return readKey(keyFile);
  return keyError(KeyFailure::Unreadable, moved.error());
}

std::string trim(std::string s) {
  const char* blanks = " \t\r\n";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(blanks);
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
      auto aside = SetAside(keyFile);
      if (!aside) return keyError(KeyFailure::Damaged, key.error().message + "; " + aside.error());
      spdlog::info("Chave de proteção danificada ({}) guardada como {}; uma nova será criada", key.error().message,
                   PathText(*aside));
      return createKey(keyFile);
    }
    case KeyFailure::Missing:
      break;
  }
  return createKey(keyFile);
}

const char* KeyStorageText(KeyStorage where) {
  switch (where) {
    case KeyStorage::Keyring: return "keyring";
    case KeyStorage::File: return "file";
    case KeyStorage::Dpapi: return "dpapi";
  }
  return "file";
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
