#include "vacuum/statement_patterns.h"

#include <vector>

#include <re2/re2.h>

namespace limpera::vacuum {
namespace {

const RE2& writeStatementPattern() {
  static const RE2 re(
      R"((?i)(?s)^\s*(INSERT|UPDATE|DELETE|MERGE|COPY\s|TRUNCATE|DROP|ALTER|CREATE\s+INDEX|REINDEX|VACUUM|CLUSTER|DO\s+\$|CALL\s|LOCK\s|WITH\s+.*\b(INSERT|UPDATE|DELETE|MERGE)\b))");
  return re;
}

// EXPLAIN ANALYZE runs the statement it explains; EXECUTE runs a prepared
// statement whose text the session does not show.
const RE2& hiddenWritePattern() {
  static const RE2 re(
      R"((?i)(?s)^\s*(EXPLAIN\b.*\bANALY[SZ]E\b.*\b(INSERT|UPDATE|DELETE|MERGE)\b|EXECUTE\b))");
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

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Index just past the end of the block comment starting at i ("/*"),
// nested as PostgreSQL nests them; npos when it never ends.
std::size_t blockCommentEnd(std::string_view s, std::size_t i) {
  int depth = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "/*") == 0) {
      ++depth;
      i += 2;
    } else if (s.compare(i, 2, "*/") == 0) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// The statements of a text sent as one string, split at the semicolons that
// stand outside quotes, dollar quotes and comments. A quote or comment the
// text never closes runs to its end.
std::vector<std::string_view> splitStatements(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  const auto skipTo = [&](std::size_t pos) { i = pos == std::string_view::npos ? s.size() : pos; };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ';') {
      out.push_back(s.substr(start, i - start));
      start = ++i;
    } else if (c == '\'' || c == '"') {
      // A doubled quote closes and reopens: the same scan handles it.
      const auto close = s.find(c, i + 1);
      skipTo(close == std::string_view::npos ? close : close + 1);
    } else if (s.compare(i, 2, "--") == 0) {
      skipTo(s.find('\n', i));
    } else if (s.compare(i, 2, "/*") == 0) {
      skipTo(blockCommentEnd(s, i));
    } else if (c == '$' && (i == 0 || !isIdentChar(s[i - 1]))) {
      auto j = i + 1;
      while (j < s.size() && isIdentChar(s[j]) && !(s[j] >= '0' && s[j] <= '9' && j == i + 1)) ++j;
      if (j < s.size() && s[j] == '$') {
        const std::string_view tag = s.substr(i, j - i + 1);
        const auto close = s.find(tag, j + 1);
        skipTo(close == std::string_view::npos ? close : close + tag.size());
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  out.push_back(s.substr(start));
  return out;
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
      const auto end = blockCommentEnd(s, 0);
      if (end == std::string_view::npos) return false;
      s.remove_prefix(end);
      sawComment = true;
      continue;
    }
    return !(sawComment && s.empty());
  }
}

// Only white space and comments that end.
bool commentsOnly(std::string_view s) {
  for (;;) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    if (s.empty()) return true;
    if (s.starts_with("--")) {
      const auto nl = s.find('\n');
      if (nl == std::string_view::npos) return true;
      s.remove_prefix(nl + 1);
    } else if (s.starts_with("/*")) {
      const auto end = blockCommentEnd(s, 0);
      if (end == std::string_view::npos) return false;
      s.remove_prefix(end);
    } else {
      return false;
    }
  }
}

bool statementWrites(std::string_view s) {
  s = trimSpace(s);
  if (RE2::PartialMatch(s, writeStatementPattern())) return true;
  if (!skipLeadingComments(s)) return true;
  return RE2::PartialMatch(s, writeStatementPattern()) || RE2::PartialMatch(s, hiddenWritePattern());
}

}  // namespace

bool IsUnsafeQuery(std::string_view query) {
  const auto statements = splitStatements(trimSpace(query));
  for (std::size_t k = 0; k < statements.size(); ++k) {
    std::string_view s = trimSpace(statements[k]);
    // Nothing, or only comments, after a semicolon: no further statement.
    if (k > 0 && commentsOnly(s)) continue;
    if (statementWrites(s)) return true;
  }
  return false;
}

bool IsPoolCleanupStatement(std::string_view query) { return RE2::PartialMatch(query, sessionStatementPattern()); }

}  // namespace limpera::vacuum
