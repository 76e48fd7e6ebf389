#include "vacuum/verbose_report.h"

#include <re2/re2.h>

#include <string>

namespace limpera::vacuum {

std::optional<std::int64_t> DeadNotRemovable(std::span<const db::pg::Notice> notices) {
  static const RE2 kNotRemovable(R"((\d+) (?:are dead but not yet removable|dead row versions cannot be removed yet))");
  std::optional<std::int64_t> total;
  for (const auto& n : notices) {
    if (!n.IsInfo()) continue;
    for (const std::string* text : {&n.message, &n.detail}) {
      re2::StringPiece rest(*text);
      std::int64_t count = 0;
      while (RE2::FindAndConsume(&rest, kNotRemovable, &count)) total = total.value_or(0) + count;
    }
  }
  return total;
}

}  // namespace limpera::vacuum
