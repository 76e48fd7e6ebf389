#include "vacuum/statement_patterns.h"

#include <re2/re2.h>

namespace limpera::vacuum {
namespace {

const RE2& writeStatementPattern() {
  static const RE2 re(
      R"((?i)(?s)^\s*(INSERT|UPDATE|DELETE|MERGE|COPY\s|TRUNCATE|DROP|ALTER|CREATE\s+INDEX|REINDEX|VACUUM|CLUSTER|DO\s+\$|CALL\s|LOCK\s|WITH\s+.*\b(INSERT|UPDATE|DELETE|MERGE)\b))");
  return re;
}

const RE2& sessionStatementPattern() {
  static const RE2 re(R"((?i)^\s*(DEALLOCATE|DISCARD|SET|RESET|UNLISTEN|CLOSE)\b)");
  return re;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Drops leading white space and comments. Returns false when comments hide
// the statement: a block comment that never ends, or comments and nothing
// after them (the snippet was cut inside them).
bool skipLeadingComments(std::string_view& s) {
  bool sawComment = false;
  for (;;) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    if (s.starts_with("--")) {
      auto nl = s.find('\n');
      s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
      sawComment = true;
      continue;
    }
    if (s.starts_with("/*")) {
      int depth = 0;
      std::size_t i = 0;
      while (i < s.size()) {
        if (s.compare(i, 2, "/*") == 0) {
          ++depth;
          i += 2;
        } else if (s.compare(i, 2, "*/") == 0) {
          --depth;
          i += 2;
          if (depth == 0) break;
        } else {
          ++i;
        }
      }
      if (depth != 0) return false;
      s.remove_prefix(i);
      sawComment = true;
      continue;
    }
    return !(sawComment && s.empty());
  }
}

}  // namespace

bool IsUnsafeQuery(std::string_view query) {
  std::string_view s = trimSpace(query);
  if (RE2::PartialMatch(s, writeStatementPattern())) return true;
  if (!skipLeadingComments(s)) return true;
  return RE2::PartialMatch(s, writeStatementPattern());
}

bool IsPoolCleanupStatement(std::string_view query) { return RE2::PartialMatch(query, sessionStatementPattern()); }

}  // namespace limpera::vacuum
