#include "platform/win/dpapi_failure.h"

#include "platform/win/wide_text.h"

namespace limpera::platform::win {

bool IsPermanentUnprotectFailure(std::uint32_t code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_INVALID_DATA:         // a changed or cut blob
    case ERROR_INVALID_PARAMETER:    // bytes that are no blob at all
    case static_cast<DWORD>(NTE_BAD_DATA):
    case static_cast<DWORD>(NTE_BAD_SIGNATURE):
    case static_cast<DWORD>(NTE_BAD_VER):
    case static_cast<DWORD>(NTE_BAD_KEY):
    case static_cast<DWORD>(NTE_BAD_KEY_STATE):  // sealed under another user's or machine's keys
      return true;
    default:
      return false;
  }
}

}  // namespace limpera::platform::win
