/*
 * Starts the desktop's opener through SpawnDetached, with the address itself or, for
 * OpenURLPrivately, with a redirect page first written to the private folder. The two
 * application-window functions give fixed answers here: not available and not opened.
 */
#include "platform/open_url.h"

#include <cstdlib>

#include "platform/data_dir.h"
#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/redirect_page.h"

namespace limpera::platform {
namespace {

const std::string& openerCommand() {
  // Read once, on first use; an empty variable counts as unset.
  static const std::string cmd = [] {
    const char* test = std::getenv("LIMPERA_TEST_OPENER");
    return std::string(test && *test ? test : "xdg-open");
  }();
  return cmd;
}

bool startOpener(const std::string& target) { return SpawnDetached(openerCommand(), {target}).has_value(); }

}  // namespace

std::filesystem::path PrivatePageDir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::filesystem::path(run) / "limpera";
  return DataDir() / "run";
}

bool OpenURL(const std::string& url) { return startOpener(url); }

bool OpenURLPrivately(const std::string& url, const std::filesystem::path& privateDir) {
  if (!EnsurePrivateFolder(privateDir)) return false;

  const auto page = privateDir / "abrir.html";
  const std::string body = RedirectPage(url);

  // Never written through a link someone planted in our place.
  auto file = OutputFile::Open(page, OpenMode::Truncate, FileAccess::OwnerOnly);
  // Evaluated left to right, so the page is completely written and closed without error before the
  // opener is told about it.
  if (!file || !file->Write(body) || !file->Close()) return false;
  return startOpener("file://" + PathText(page));
}

bool AppWindowAvailable() { return false; }

bool OpenAppWindow(const std::string&, const std::filesystem::path&) { return false; }

}  // namespace limpera::platform
