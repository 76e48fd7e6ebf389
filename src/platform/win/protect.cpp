#include "platform/protect.h"

#include <cstdint>
#include <cstring>

#include "platform/protect_key.h"
#include "platform/win/dpapi_failure.h"
#include "platform/win/wide_text.h"

#include <wincrypt.h>

// Windows seals with the system's data protection (DPAPI), under the keys
// of the user's logon: another account, or the same file on another
// machine, cannot open it. Sealed form: "LMPR" | version 0x02 | the DPAPI
// blob; the magic, the version and a fixed label are its extra entropy, so a
// changed header fails to open as a changed body does.
namespace limpera::platform {
namespace {

constexpr std::string_view kMagic = "LMPR";
constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kMaxPlain = 1u << 30;
constexpr std::string_view kInfo = "limpera protected data v2";

std::string entropyText() {
  std::string e(kMagic);
  e += static_cast<char>(kVersion);
  e += kInfo;
  return e;
}

DATA_BLOB blobOf(std::string_view bytes) {
  // DPAPI wants a pointer even for no bytes.
  static char none = 0;
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.empty() ? &none : bytes.data()))};
}

}  // namespace

ProtectKeySource ProtectKeySourceIn(const std::filesystem::path& folder) {
  return ProtectKeySource{folder / ".limpera-key", {}};
}

Protector::Protector(ProtectKeySource source) : source_(std::move(source)) {}

std::expected<std::string, std::string> Protector::Protect(std::string_view plain) const {
  auto fail = [](std::string cause) { return std::unexpected("proteção de dados falhou: " + std::move(cause)); };
  if (plain.size() > kMaxPlain) return fail("dados grandes demais");
  const std::string entropy = entropyText();
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB extra = blobOf(entropy);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, L"limpera", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(win::LastErrorText());
  std::string sealed(kMagic);
  sealed += static_cast<char>(kVersion);
  sealed.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return sealed;
}

std::expected<std::string, UnprotectError> Protector::Unprotect(std::string_view sealed) const {
  auto fail = [](std::string cause, bool permanent = true) {
    return std::unexpected(UnprotectError{permanent, "desproteção de dados falhou: " + std::move(cause)});
  };
  if (sealed.empty()) return fail("dados vazios");
  if (sealed.size() < kHeaderSize || sealed.substr(0, kMagic.size()) != kMagic) return fail("formato desconhecido");
  const auto version = static_cast<std::uint8_t>(sealed[kMagic.size()]);
  if (version != kVersion) return fail("versão " + std::to_string(version) + " não suportada");
  if (sealed.size() == kHeaderSize) return fail("dados truncados");
  const std::string entropy = entropyText();
  DATA_BLOB in = blobOf(sealed.substr(kHeaderSize));
  DATA_BLOB extra = blobOf(entropy);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    const DWORD err = ::GetLastError();
    if (win::IsPermanentUnprotectFailure(err)) return fail("dados danificados ou protegidos por outro usuário ou máquina");
    // The bytes may open later: the caller keeps the file as it is.
    return fail(win::ErrorText(err), false);
  }
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return plain;
}

KeyStorage Protector::Storage() const { return KeyStorage::Dpapi; }

}  // namespace limpera::platform
