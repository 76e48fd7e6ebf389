#pragma once
// Opening an address in the user's default browser.
#include <filesystem>
#include <string>

namespace limpera::platform {

// Starts the desktop's opener (xdg-open) with `url` as its single argument,
// without a shell, and does not wait for it; the child is reaped in the
// background. True when the opener could be started; what the browser then
// does is not observed.
//
// Test-only: when LIMPERA_TEST_OPENER is set (read once), that command is
// started instead of xdg-open, with the same single argument.
bool OpenURL(const std::string& url);

// For an address that carries a secret (the access token in "?t=…"): the
// address never appears on a command line, which every local user can read.
// Writes a small redirect page (mode 0600) into `privateDir` (created 0700
// when missing) and opens that page instead; the page forwards the browser
// to `url`. False when the page cannot be written or the opener not started.
bool OpenURLPrivately(const std::string& url, const std::filesystem::path& privateDir);

// The folder for such pages: $XDG_RUNTIME_DIR/limpera (a per-user tmpfs)
// when the session has one, else DataDir()/"run".
std::filesystem::path PrivatePageDir();

}  // namespace limpera::platform
