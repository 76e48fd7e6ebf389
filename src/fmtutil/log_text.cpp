/*
 * Walks a text from the front, one UTF-8 sequence at a time, and appends either its bytes or an
 * escape. The decoder reports length and code point together; the escaper picks the written form
 * from the code point and uses the length to move on. Output is added behind what the caller's
 * string already holds.
 */
#include "fmtutil/log_text.h"

#include <cstdint>
#include <cstdio>

namespace limpera::fmtutil {
namespace {

// Length and code point of the valid UTF-8 sequence at the start of s, or
// length 0 when there is none.
std::size_t decodeUTF8(std::string_view s, std::uint32_t& cp) {
  // Reads the first byte at once, so `s` must not be empty; the loop in AppendEscaped sees to
  // that.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t len = 0;
  // Bounds for the second byte only, narrowed below for four lead bytes: E0 80 80 is refused as
  // overlong, ED A0 80 as a surrogate.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test must stay first, as it stops b(1) from reading past the end.
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  cp = (cp << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return len;
}

void appendHex(std::string& out, const char* fmt, unsigned v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  while (!s.empty()) {
    std::uint32_t cp = 0;
    const std::size_t len = decodeUTF8(s, cp);
    if (len == 0) {
      // Only one byte is consumed, so the next is judged afresh: E2 82 41 becomes \xe2\x82A.
      appendHex(out, "\\x%02x", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      // Escaped even without `quote`, so a backslash and an n in the input cannot be mistaken for
      // an escaped line feed.
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          appendHex(out, "\\x%02x", cp);
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x2028 || cp == 0x2029) {
          appendHex(out, "\\u%04x", cp);
        } else {
          out.append(s.substr(0, len));
        }
    }
    s.remove_prefix(len);
  }
}

std::string LogSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

}  // namespace limpera::fmtutil
