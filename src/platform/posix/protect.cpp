#include "platform/protect.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include <spdlog/spdlog.h>

#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "platform/files.h"
#include "platform/posix/secret_service.h"
#include "platform/protect_key.h"
#include "platform/random.h"

namespace limpera::platform {
namespace {

constexpr std::string_view kMagic = "LMPR";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// 4 magic bytes + 1 version byte + 12 nonce bytes = 17, the offset where the ciphertext starts.
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + kNonceSize;
// The cipher interface counts in int; protected items are small anyway.
constexpr std::size_t kMaxPlain = 1u << 30;
// Goes into the key derivation, so changing this text makes existing sealed data impossible to
// open.
constexpr std::string_view kInfo = "limpera protected data v1";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using Kdf = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }
unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Runs HKDF with SHA-256: the file key is the input key, the machine id the salt and kInfo the
// context. Equal inputs give an equal key, so the derived key need not be stored.
std::expected<ProtectKey, std::string> deriveKey(const ProtectKey& fileKey, const std::string& machineId) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return std::unexpected(std::string("HKDF indisponível"));
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(std::string("HKDF indisponível"));
  char digest[] = "SHA256";
  // OSSL_PARAM wants non-const pointers, hence the local copies; they must live until
  // EVP_KDF_derive has read through them.
  std::string salt = machineId;
  std::string info(kInfo);
  ProtectKey ikm = fileKey;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  ProtectKey out{};
  bool ok = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!ok) return std::unexpected(std::string("derivação da chave falhou"));
  return out;
}

struct SealingKeyError {
  bool permanent;  // the key is missing or damaged
  std::string message;
};

std::string hexOf(const ProtectKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::optional<ProtectKey> keyFromHex(std::string_view hex) {
  if (hex.size() != kProtectKeySize * 2) return std::nullopt;
  ProtectKey key{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < kProtectKeySize; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

constexpr std::string_view kMarkerText =
    "A chave que protege .limpera-conf e .limpera-prefs está no chaveiro da sessão (Secret Service).\n";

}  // namespace

// What the keyring said: a question that took longer than allowed is not
// asked again (every later call would wait as long); a recent answer to
// Storage() is reused, since the page asks for it every two seconds.
struct Protector::KeyringMemory {
  std::mutex mu;
  bool gaveUp = false;
  std::optional<KeyStorage> storage;
  std::chrono::steady_clock::time_point storageAt{};
};

namespace {

using Memory = std::shared_ptr<Protector::KeyringMemory>;

// The folder's name in the keyring: the data folder's path, so two data
// folders (a test's, another LOCALAPPDATA) never share a key.
std::string keyringFolder(const ProtectKeySource& src) { return PathText(src.keyFile.parent_path()); }

bool gaveUp(const Memory& m) {
  std::lock_guard lock(m->mu);
  return m->gaveUp;
}

posix::KeyringReply ask(const Memory& m, posix::KeyringReply reply) {
  if (reply.timedOut) {
    std::lock_guard lock(m->mu);
    if (!m->gaveUp) spdlog::info("Chaveiro da sessão: {}; a chave fica no arquivo nesta execução", reply.problem);
    m->gaveUp = true;
  }
  return reply;
}

posix::KeyringReply lookup(const ProtectKeySource& src, const Memory& m) {
  return ask(m, posix::LookupKeyringSecret(keyringFolder(src), src.keyringTimeout));
}

// Stores the key and reads it back: true only when the keyring gives back
// exactly what was stored.
bool storeVerified(const ProtectKeySource& src, const Memory& m, const ProtectKey& key) {
  auto stored = ask(m, posix::StoreKeyringSecret(keyringFolder(src), hexOf(key), src.keyringTimeout));
  if (stored.answer != posix::KeyringAnswer::Found) {
    spdlog::info("Chaveiro da sessão não guardou a chave: {}", stored.problem);
    return false;
  }
  auto back = lookup(src, m);
  auto read = back.answer == posix::KeyringAnswer::Found ? keyFromHex(back.secret) : std::nullopt;
  return read && *read == key;
}

void writeMarker(const ProtectKeySource& src) {
  if (src.keyringMarker.empty() || present(src.keyringMarker)) return;
  (void)ReplaceFileAtomically(src.keyringMarker, kMarkerText, FileAccess::OwnerOnly);
}

std::unexpected<SealingKeyError> keyError(bool permanent, std::string message) {
  return std::unexpected(SealingKeyError{permanent, "chave de proteção indisponível: " + std::move(message)});
}

// The key as the keyring holds it, moving a key file into it when the
// keyring has none yet. Nothing when the keyring did not answer (the
// caller falls back to the file).
std::optional<std::expected<ProtectKey, SealingKeyError>> keyringKey(const ProtectKeySource& src, const Memory& m,
                                                                     bool create) {
  auto found = lookup(src, m);
  if (found.answer == posix::KeyringAnswer::Unavailable) return std::nullopt;
  if (found.answer == posix::KeyringAnswer::Found) {
    auto key = keyFromHex(found.secret);
    if (!key) {
      if (!create) return keyError(true, "a chave no chaveiro da sessão está danificada");
      ProtectKey fresh{};
      if (!FillRandom(std::as_writable_bytes(std::span(fresh))) || !storeVerified(src, m, fresh))
        return keyError(false, "a chave no chaveiro da sessão está danificada e não pôde ser trocada");
      spdlog::info("Chave danificada no chaveiro da sessão; uma nova foi criada");
      return fresh;
    }
    // A key file beside it is what an interrupted move left: gone once it
    // is the same key; another key is left alone (and logged).
    if (auto fileKey = LoadProtectKey(src.keyFile, false)) {
      if (*fileKey == *key) RemoveFileName(src.keyFile);
      else spdlog::info("{} difere da chave do chaveiro da sessão e foi mantido", PathText(src.keyFile));
    }
    writeMarker(src);
    return *key;
  }
  // The keyring answered and has no key: move the file's, or make one.
  auto fileKey = LoadProtectKey(src.keyFile, false);
  if (fileKey) {
    if (storeVerified(src, m, *fileKey)) {
      writeMarker(src);
      RemoveFileName(src.keyFile);
      spdlog::info("Chave de proteção movida de {} para o chaveiro da sessão", PathText(src.keyFile));
    }
    return *fileKey;
  }
  if (fileKey.error().kind == KeyFailure::Unreadable) return keyError(false, fileKey.error().message);
  if (fileKey.error().kind == KeyFailure::Damaged) return std::nullopt;  // the file path sets it aside
  const bool wasThere = present(src.keyringMarker);
  if (!create) {
    return keyError(true, wasThere ? "a chave sumiu do chaveiro da sessão" : fileKey.error().message);
  }
  ProtectKey fresh{};
  if (!FillRandom(std::as_writable_bytes(std::span(fresh)))) return keyError(false, "gerador aleatório indisponível");
  if (!storeVerified(src, m, fresh)) return std::nullopt;
  writeMarker(src);
  if (wasThere) spdlog::info("A chave sumiu do chaveiro da sessão; uma nova foi criada");
  return fresh;
}

std::expected<ProtectKey, SealingKeyError> randomKey(const ProtectKeySource& src, const Memory& m, bool create) {
  if (src.keyring && !gaveUp(m)) {
    if (auto key = keyringKey(src, m, create)) return std::move(*key);
  }
  // No keyring now. A marker without a key file: the key is in a keyring
  // that is not here (a session without one, cron): nothing sealed is
  // damaged, and no second key is made.
  if (src.keyring && present(src.keyringMarker) && !present(src.keyFile))
    return keyError(false, "a chave está no chaveiro da sessão, que não está disponível agora");
  auto fileKey = LoadProtectKey(src.keyFile, create);
  if (!fileKey) return keyError(fileKey.error().kind != KeyFailure::Unreadable, fileKey.error().message);
  return *fileKey;
}

std::expected<ProtectKey, SealingKeyError> sealingKey(const ProtectKeySource& src, const Memory& m, bool create) {
  auto randomPart = randomKey(src, m, create);
  if (!randomPart) return std::unexpected(randomPart.error());
  auto key = deriveKey(*randomPart, ReadMachineId(src.machineIdFiles));
  OPENSSL_cleanse(randomPart->data(), randomPart->size());
  if (!key) return std::unexpected(SealingKeyError{false, key.error()});
  return *key;
}

}  // namespace

ProtectKeySource ProtectKeySourceIn(const std::filesystem::path& folder) {
  ProtectKeySource src{folder / ".limpera-key", {"/etc/machine-id", "/var/lib/dbus/machine-id"}};
  src.keyring = true;
  src.keyringMarker = folder / ".limpera-keyring";
  return src;
}

Protector::Protector(ProtectKeySource source)
    : source_(std::move(source)), keyringMemory_(std::make_shared<KeyringMemory>()) {}

KeyStorage Protector::Storage() const {
  if (!source_.keyring) return KeyStorage::File;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(keyringMemory_->mu);
    if (keyringMemory_->gaveUp) return KeyStorage::File;
    if (keyringMemory_->storage && now - keyringMemory_->storageAt < std::chrono::seconds(10))
      return *keyringMemory_->storage;
  }
  const auto answer = lookup(source_, keyringMemory_).answer;
  const KeyStorage where = answer == posix::KeyringAnswer::Unavailable ? KeyStorage::File : KeyStorage::Keyring;
  std::lock_guard lock(keyringMemory_->mu);
  keyringMemory_->storage = where;
  keyringMemory_->storageAt = now;
  return where;
}

std::expected<std::string, std::string> Protector::Protect(std::string_view plain) const {
  auto fail = [](std::string cause) { return std::unexpected("proteção de dados falhou: " + std::move(cause)); };
  if (plain.size() > kMaxPlain) return fail("dados grandes demais");
  auto key = sealingKey(source_, keyringMemory_, /*create=*/true);
  if (!key) return fail(key.error().message);

  std::string out(kHeaderSize + plain.size() + kTagSize, '\0');
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[kMagic.size()] = static_cast<char>(kVersion);
  unsigned char* nonce = u8(out.data()) + kMagic.size() + 1;
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("gerador aleatório indisponível");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(out.data()), kMagic.size() + 1) == 1 &&
            (plain.empty() || EVP_EncryptUpdate(ctx.get(), u8(out.data()) + kHeaderSize, &len, u8(plain.data()),
                                                static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), u8(out.data()) + kHeaderSize + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                out.data() + kHeaderSize + plain.size()) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return fail("cifra AES-256-GCM falhou");
  return out;
}

std::expected<std::string, UnprotectError> Protector::Unprotect(std::string_view sealed) const {
  auto fail = [](std::string cause, bool permanent = true) {
    return std::unexpected(UnprotectError{permanent, "desproteção de dados falhou: " + std::move(cause)});
  };
  if (sealed.empty()) return fail("dados vazios");
  if (sealed.size() < kMagic.size() + 1 || sealed.substr(0, kMagic.size()) != kMagic) {
    return fail("formato desconhecido");
  }
  auto version = static_cast<std::uint8_t>(sealed[kMagic.size()]);
  if (version != kVersion) return fail("versão " + std::to_string(version) + " não suportada");
  if (sealed.size() < kHeaderSize + kTagSize) return fail("dados truncados");
  if (sealed.size() - kHeaderSize - kTagSize > kMaxPlain) return fail("dados grandes demais");

  auto key = sealingKey(source_, keyringMemory_, /*create=*/false);
  if (!key) return fail(key.error().message, key.error().permanent);

  const std::size_t bodySize = sealed.size() - kHeaderSize - kTagSize;
  std::string plain(bodySize, '\0');
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + kHeaderSize + bodySize, kTagSize);
  const unsigned char* nonce = u8(sealed.data()) + kMagic.size() + 1;

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(sealed.data()), kMagic.size() + 1) == 1 &&
            (bodySize == 0 || EVP_DecryptUpdate(ctx.get(), u8(plain.data()), &len, u8(sealed.data()) + kHeaderSize,
                                                static_cast<int>(bodySize)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), u8(plain.data()) + bodySize, &len) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("dados danificados ou protegidos por outro usuário ou máquina");
  }
  return plain;
}

}  // namespace limpera::platform
