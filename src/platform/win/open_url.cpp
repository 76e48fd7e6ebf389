#include "platform/open_url.h"

#include <cstdlib>

#include "platform/data_dir.h"
#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/redirect_page.h"
#include "platform/win/wide_text.h"

#include <shellapi.h>

namespace limpera::platform {
namespace {

// The shell opens an address in the default browser, and a file with the
// program its type belongs to; neither waits for the program. (No test
// hook here: limpera.exe is the release program, and a variable that any
// program of the user's could set must not choose what receives the token.)
bool startOpener(const std::wstring& target) {
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return rc > 32;
}

// The page's file: address, each byte outside the plain set percent-encoded.
std::string fileAddress(const std::filesystem::path& page) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file:///";
  for (char c : PathText(page)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += '/';
    else if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
             std::string_view("-._~/:").find(c) != std::string_view::npos)
      out += c;
    else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

std::filesystem::path edgePath() {
  // Where the installer registers it, for this user or for the machine.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof buf;
    if (::RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                       RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
      std::filesystem::path p(buf);
      std::error_code ec;
      if (std::filesystem::is_regular_file(p, ec)) return p;
    }
  }
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    const wchar_t* base = ::_wgetenv(var);
    if (!base || !*base) continue;
    auto p = std::filesystem::path(base) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

bool writePage(const std::string& url, const std::filesystem::path& page) {
  auto file = OutputFile::Open(page, OpenMode::Truncate, FileAccess::OwnerOnly);
  return file && file->Write(RedirectPage(url)) && file->Close();
}

}  // namespace

std::filesystem::path PrivatePageDir() { return DataDir() / L"run"; }

bool OpenURL(const std::string& url) { return startOpener(win::Widen(url)); }

bool OpenURLPrivately(const std::string& url, const std::filesystem::path& privateDir) {
  if (!EnsurePrivateFolder(privateDir)) return false;
  const auto page = privateDir / L"abrir.html";
  if (!writePage(url, page)) return false;
  return startOpener(page.wstring());
}

// Microsoft Edge is part of every supported Windows.
bool AppWindowAvailable() { return true; }

bool OpenAppWindow(const std::string& url, const std::filesystem::path& privateDir) {
  const std::string browser = PathText(edgePath());
  if (browser.empty()) return false;
  if (!EnsurePrivateFolder(privateDir)) return false;
  const auto page = privateDir / L"abrir-janela.html";
  if (!writePage(url, page)) return false;
  return SpawnDetached(browser, {"--app=" + fileAddress(page)}).has_value();
}

// Windows gives no word on how the opener ended (ShellExecute hands the
// address over and returns): only a failed start is reported.
bool OpenURLPrivatelyWatched(const std::string& url, const std::filesystem::path& privateDir,
                             std::function<void(const std::string&)> onFailure) {
  if (OpenURLPrivately(url, privateDir)) return true;
  if (onFailure) onFailure("o navegador não pôde ser iniciado");
  return false;
}

}  // namespace limpera::platform
