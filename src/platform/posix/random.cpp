/*
 * Fills a buffer from the Linux getrandom() call, looping until every byte is set.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace limpera::platform {

std::expected<void, std::string> FillRandom(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected("gerador aleatório indisponível: " + std::string(std::strerror(errno)));
    // getrandom() may return fewer bytes than asked; the next round continues after them.
    got += static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace limpera::platform
