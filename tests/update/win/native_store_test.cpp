// With no authority file of its own, the update check trusts exactly what
// the Windows certificate store trusts. Needs the HTTPS server on 127.0.0.1
// that scripts/test-windows starts: LIMPERA_TEST_HTTPS_MANIFEST (the
// manifest's address), LIMPERA_TEST_HTTPS_CA (its authority, PEM) and
// LIMPERA_TEST_STORE_HAS_CA ("1" when the script has put that authority in
// the system's root store, "0" when not). The script runs it both ways.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "update/manifest.h"

namespace limpera::update {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether the store that Windows programs read root authorities from holds
// the certificate `der`.
bool rootStoreHolds(const std::vector<BYTE>& der) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return false;
  bool found = false;
  for (PCCERT_CONTEXT c = nullptr; !found && (c = ::CertEnumCertificatesInStore(store, c));) {
    found = c->cbCertEncoded == der.size() && std::equal(der.begin(), der.end(), c->pbCertEncoded);
    if (found) ::CertFreeCertificateContext(c);
  }
  ::CertCloseStore(store, 0);
  return found;
}

TEST(NativeStore, TrustsWhatTheWindowsStoreTrusts) {
  const char* url = std::getenv("LIMPERA_TEST_HTTPS_MANIFEST");
  // Wide: the authority sits in a profile whose name the code page may lack.
  const wchar_t* caPem = ::_wgetenv(L"LIMPERA_TEST_HTTPS_CA");
  const char* has = std::getenv("LIMPERA_TEST_STORE_HAS_CA");
  if (!url || !caPem || !has) GTEST_SKIP() << "needs the HTTPS server of scripts/test-windows";
  const bool expectTrusted = std::string(has) == "1";

  const std::string pem = fileText(caPem);
  ASSERT_FALSE(pem.empty()) << std::filesystem::path(caPem).string();
  DWORD size = 0;
  ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr));
  std::vector<BYTE> der(size);
  ASSERT_TRUE(::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr));
  der.resize(size);
  ASSERT_EQ(rootStoreHolds(der), expectTrusted) << "the store is not as the script set it";

  // No authority file: the system's store.
  auto got = FetchManifest(Endpoint{.url = url});
  if (expectTrusted) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->version.empty());
  } else {
    ASSERT_FALSE(got) << "trusted an authority the store does not hold";
    EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace limpera::update
