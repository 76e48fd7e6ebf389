/*
 * Maps a session action to fixed text; the views refer to string literals, so they stay valid.
 */
#include "vacuum/session_record.h"

namespace limpera::vacuum {

std::string_view SessionActionText(SessionAction a) {
  switch (a) {
    case SessionAction::Spared: return "spared";
    case SessionAction::Cancelled: return "cancelled";
    case SessionAction::Terminated: return "terminated";
  }
  return "spared";
}

}  // namespace limpera::vacuum
