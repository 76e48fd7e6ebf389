#pragma once
// Which failures of the system's data protection say that sealed bytes will
// never open for this user, and which only that they did not open now.
#include <cstdint>

namespace limpera::platform::win {

// True for the codes (GetLastError after CryptUnprotectData) that speak of
// the bytes themselves: damaged, of another user or machine, of an unknown
// form. Anything else (memory, the protection service unreachable, the
// profile's keys not loaded yet) may pass, and the sealed file must then be
// kept as it is.
bool IsPermanentUnprotectFailure(std::uint32_t code);

}  // namespace limpera::platform::win
