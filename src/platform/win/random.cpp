/*
 * Fills the caller's buffer with bytes from the system's preferred random generator, piece by
 * piece, and stops at the first failing call with its NTSTATUS as text.
 */
#include "platform/random.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

namespace limpera::platform {

std::expected<void, std::string> FillRandom(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t left = out.size() - got;
    // The length parameter is a ULONG, so a larger buffer goes in pieces: 2.5 GiB takes calls of
    // 1, 1 and 0.5 GiB.
    const ULONG chunk = left > (1u << 30) ? (1u << 30) : static_cast<ULONG>(left);
    const NTSTATUS st = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + got), chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
      return std::unexpected("gerador aleatório indisponível: NTSTATUS " + std::string(code));
    }
    got += chunk;
  }
  return {};
}

}  // namespace limpera::platform
