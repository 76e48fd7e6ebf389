/*
 * Compiles one pattern on first use, then deletes its matches from a copy of the text.
 */
#include "run/strip_rich.h"

#include <re2/re2.h>

namespace limpera::run {
namespace {

const RE2& richTag() {
  static const RE2 re(R"(\[/?[a-z0-9_ #]+\])");
  return re;
}

}  // namespace

std::string StripRich(std::string_view text) {
  std::string out(text);
  // Matches are removed in a single pass: "[a[b]c]" leaves "[ac]".
  RE2::GlobalReplace(&out, richTag(), "");
  return out;
}

}  // namespace limpera::run
