/*
 * Seals byte strings with AES-256-GCM and opens them again. The sealed form is magic, version
 * byte, random nonce, ciphertext and tag, in that order. Both directions get their key from
 * sealingKey, which loads the file key and mixes in the machine id through HKDF, so data opens
 * only where both are the same as when it was sealed. Protect asks for a missing key file to be
 * created; Unprotect does not.
 */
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

#include "platform/protect_key.h"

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
  bool permanent;  // the key file is missing or damaged
  std::string message;
};

std::expected<ProtectKey, SealingKeyError> sealingKey(const ProtectKeySource& src, bool create) {
  auto fileKey = LoadProtectKey(src.keyFile, create);
  if (!fileKey) {
    // Any kind but Unreadable counts as permanent; a file that cannot be read now may be readable
    // later.
    return std::unexpected(SealingKeyError{fileKey.error().kind != KeyFailure::Unreadable,
                                           "chave de proteção indisponível: " + fileKey.error().message});
  }
  auto key = deriveKey(*fileKey, ReadMachineId(src.machineIdFiles));
  // Wiped before the result is checked, so the failure path clears it too.
  OPENSSL_cleanse(fileKey->data(), fileKey->size());
  if (!key) return std::unexpected(SealingKeyError{false, key.error()});
  return *key;
}

}  // namespace

ProtectKeySource ProtectKeySourceIn(const std::filesystem::path& folder) {
  return ProtectKeySource{folder / ".limpera-key", {"/etc/machine-id", "/var/lib/dbus/machine-id"}};
}

Protector::Protector(ProtectKeySource source) : source_(std::move(source)) {}

// The output is 33 bytes longer than the input, 17 of header and 16 of tag: 5 bytes become 38. The
// nonce is drawn anew on each call, so sealing the same text twice gives different bytes.
std::expected<std::string, std::string> Protector::Protect(std::string_view plain) const {
  auto fail = [](std::string cause) { return std::unexpected("proteção de dados falhou: " + std::move(cause)); };
  if (plain.size() > kMaxPlain) return fail("dados grandes demais");
  auto key = sealingKey(source_, /*create=*/true);
  if (!key) return fail(key.error().message);

  std::string out(kHeaderSize + plain.size() + kTagSize, '\0');
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[kMagic.size()] = static_cast<char>(kVersion);
  unsigned char* nonce = u8(out.data()) + kMagic.size() + 1;
  // GCM loses its protection when a nonce repeats under one key, so there is no fallback if the
  // generator fails.
  if (RAND_bytes(nonce, kNonceSize) != 1) return fail("gerador aleatório indisponível");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: the nonce length is set before the nonce is given, and the update without
  // an output buffer feeds in magic and version as authenticated data before any plaintext. The
  // tag can be fetched only after the final call.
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
  // Permanent by default, since malformed input stays malformed; only a key failure passes its own
  // flag.
  auto fail = [](std::string cause, bool permanent = true) {
    return std::unexpected(UnprotectError{permanent, "desproteção de dados falhou: " + std::move(cause)});
  };
  if (sealed.empty()) return fail("dados vazios");
  if (sealed.size() < kMagic.size() + 1 || sealed.substr(0, kMagic.size()) != kMagic) {
    return fail("formato desconhecido");
  }
  auto version = static_cast<std::uint8_t>(sealed[kMagic.size()]);
  if (version != kVersion) return fail("versão " + std::to_string(version) + " não suportada");
  // Also protects the unsigned subtractions below from wrapping; the shortest accepted input is 33
  // bytes, which holds an empty text.
  if (sealed.size() < kHeaderSize + kTagSize) return fail("dados truncados");
  if (sealed.size() - kHeaderSize - kTagSize > kMaxPlain) return fail("dados grandes demais");

  auto key = sealingKey(source_, /*create=*/false);
  if (!key) return fail(key.error().message, key.error().permanent);

  const std::size_t bodySize = sealed.size() - kHeaderSize - kTagSize;
  std::string plain(bodySize, '\0');
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + kHeaderSize + bodySize, kTagSize);
  const unsigned char* nonce = u8(sealed.data()) + kMagic.size() + 1;

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // Mirrors the steps in Protect, with the same 5 authenticated bytes. The tag must be set before
  // the final call, which is where it is compared.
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
    // GCM hands out plaintext before the tag is checked, so the buffer may already hold unverified
    // bytes, which must not leave this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("dados danificados ou protegidos por outro usuário ou máquina");
  }
  return plain;
}

}  // namespace limpera::platform
