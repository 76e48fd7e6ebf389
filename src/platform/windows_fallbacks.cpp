// Windows forms of facilities the Linux side has and the Windows side does
// not have yet: the program builds and behaves plainly there (no terminal
// prompt, no progress line, no watch on the browser opener) until
// platform/win/ gives them their own.
#ifdef _WIN32
#include "platform/open_url.h"
#include "platform/protect.h"
#include "platform/terminal.h"

namespace limpera::platform {

KeyStorage Protector::Storage() const { return KeyStorage::Dpapi; }

bool IsTerminal(StandardStream) { return false; }

int TerminalColumns() { return 80; }

std::optional<std::string> ReadSecretFromTerminal(std::string_view, std::chrono::seconds) { return std::nullopt; }

bool OpenURLPrivatelyWatched(const std::string& url, const std::filesystem::path& privateDir,
                             std::function<void(const std::string&)> onFailure) {
  if (OpenURLPrivately(url, privateDir)) return true;
  if (onFailure) onFailure("o navegador não pôde ser iniciado");
  return false;
}

}  // namespace limpera::platform
#endif
