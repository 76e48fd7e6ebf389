#include "platform/open_url.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdlib>

#include "platform/data_dir.h"
#include "platform/detached_process.h"
#include "platform/files.h"
#include "platform/posix/spawn_watched.h"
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

// The private redirect page for `url`, written afresh; its path or nothing.
std::optional<std::filesystem::path> writePrivatePage(const std::string& url, const std::filesystem::path& privateDir) {
  if (!EnsurePrivateFolder(privateDir)) return std::nullopt;
  const auto page = privateDir / "abrir.html";
  // Never written through a link someone planted in our place.
  auto file = OutputFile::Open(page, OpenMode::Truncate, FileAccess::OwnerOnly);
  if (!file || !file->Write(RedirectPage(url)) || !file->Close()) return std::nullopt;
  return page;
}

// Browsers built on Chromium refuse to run as root without their sandbox.
std::string rootHint() {
  return ::geteuid() == 0 ? " (o limpera roda como root, e navegadores como o Chromium se recusam a abrir assim)" : "";
}

}  // namespace

std::filesystem::path PrivatePageDir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::filesystem::path(run) / "limpera";
  return DataDir() / "run";
}

bool OpenURL(const std::string& url) { return startOpener(url); }

bool OpenURLPrivately(const std::string& url, const std::filesystem::path& privateDir) {
  auto page = writePrivatePage(url, privateDir);
  return page && startOpener("file://" + PathText(*page));
}

bool OpenURLPrivatelyWatched(const std::string& url, const std::filesystem::path& privateDir,
                             std::function<void(const std::string&)> onFailure) {
  auto tell = [&](const std::string& why) {
    if (onFailure) onFailure(why);
  };
  auto page = writePrivatePage(url, privateDir);
  if (!page) {
    tell("a página de abertura não pôde ser escrita em " + PathText(privateDir));
    return false;
  }
  const std::string opener = openerCommand();
  const auto started = std::chrono::steady_clock::now();
  auto spawned = posix::SpawnWatched(opener, {"file://" + PathText(*page)}, [=](int code) {
    if (code == 0 || std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) return;
    if (onFailure) onFailure(opener + " terminou com status " + std::to_string(code) + rootHint());
  });
  if (!spawned) {
    tell(opener + " não pôde ser iniciado: " + spawned.error());
    return false;
  }
  return true;
}

bool AppWindowAvailable() { return false; }

bool OpenAppWindow(const std::string&, const std::filesystem::path&) { return false; }

}  // namespace limpera::platform
