/*
 * Turns random bytes from FillRandom into hexadecimal text, passing its error on unchanged.
 */
#include <cstddef>
#include <vector>

#include "platform/random.h"

namespace limpera::platform {

std::expected<std::string, std::string> RandomHex(std::size_t bytes) {
  std::vector<std::byte> raw(bytes);
  if (auto filled = FillRandom(raw); !filled) return std::unexpected(filled.error());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (std::byte b : raw) {
    // The high half comes first: byte 0x3A gives "3", then "a".
    out += hex[std::to_integer<unsigned>(b) >> 4];
    out += hex[std::to_integer<unsigned>(b) & 0xF];
  }
  return out;
}

}  // namespace limpera::platform
