#pragma once
// Opening an address in the user's default browser.
#include <filesystem>
#include <functional>
#include <string>

namespace limpera::platform {

// Starts the desktop's opener (xdg-open) with `url` as its single argument,
// without a shell, and does not wait for it; the child is reaped in the
// background. True when the opener could be started; what the browser then
// does is not observed.
//
// Test-only, on POSIX systems: when LIMPERA_TEST_OPENER is set (read once),
// that command is started instead of xdg-open, with the same single
// argument. The Windows program has no such hook.
bool OpenURL(const std::string& url);

// For an address that carries a secret (the access token in "?t=…"): the
// address never appears on a command line, which every local user can read.
// Writes a small redirect page (mode 0600) into `privateDir` (created 0700
// when missing) and opens that page instead; the page forwards the browser
// to `url`. False when the page cannot be written or the opener not started.
bool OpenURLPrivately(const std::string& url, const std::filesystem::path& privateDir);

// As OpenURLPrivately, and `onFailure` is told (once, from a background
// thread, with the reason in Portuguese) when the opener could not be
// started, or ended with a failure within its first 20 seconds: no default
// browser, or one that refused to start (Chromium does for root). An opener
// still running then is taken to have opened the page.
bool OpenURLPrivatelyWatched(const std::string& url, const std::filesystem::path& privateDir,
                             std::function<void(const std::string&)> onFailure);

// Whether the system browser can show a page in its application mode (a
// window of its own, without tabs or address bar): Microsoft Edge on
// Windows; nowhere else.
bool AppWindowAvailable();

// Shows `url` (which carries the access token) in that application-mode
// window, through a private redirect page as OpenURLPrivately does, so the
// token is never on a command line: msedge --app=<the page's file: address>.
// False when the browser is not installed or could not be started.
bool OpenAppWindow(const std::string& url, const std::filesystem::path& privateDir);

// The folder for such pages: $XDG_RUNTIME_DIR/limpera (a per-user tmpfs)
// when the session has one, else DataDir()/"run".
std::filesystem::path PrivatePageDir();

}  // namespace limpera::platform
