#include "fmtutil/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

namespace limpera::fmtutil {
namespace {

using nlohmann::json;

// The writer below is this program's own, not nlohmann's dump(), because
// the text must differ from the library's in three places that run through
// every value (tests/fmtutil/json_text_differences_test.cpp shows each):
// doubles (100.0 is written "100", 1e20 in plain digits, 1e-7 without
// exponent padding), invalid UTF-8 (one U+FFFD per byte that starts no
// valid sequence, where the library writes one for a cut-off prefix), and
// numbers that are not finite (refused, where the library writes null).
// Key order, escaping and indentation are the library's.

// Every number finite and no container deeper than kMaxWriteDepth, checked
// with a list of its own instead of recursion, so a value of any depth is
// answered rather than overflowing the stack.
bool encodable(const json& root) {
  std::vector<std::pair<const json*, std::size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    switch (v->type()) {
      case json::value_t::number_float:
        if (!std::isfinite(v->get_ref<const json::number_float_t&>())) return false;
        break;
      case json::value_t::object:
      case json::value_t::array:
        if (depth >= kMaxWriteDepth) return false;
        for (const auto& item : *v) todo.emplace_back(&item, depth + 1);
        break;
      default:
        break;
    }
  }
  return true;
}

// True when arrays and objects in `text` nest at most `maxDepth` deep. Brackets
// inside strings do not count. On text the parser would accept, this depth is
// the parser's; invalid text fails to parse at or before the point where the
// two could differ, so the check never lets a deeper value through.
bool nestingWithin(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when the first
// byte does not start one (overlong forms, surrogates and code points past
// U+10FFFF are invalid).
std::size_t validUTF8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return len;
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      if (std::size_t n = validUTF8Length(s); n > 0) {
        out.append(s.substr(0, n));
        s.remove_prefix(n);
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
        s.remove_prefix(1);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
}

// Shortest text that reads back to the same double; plain decimal notation
// between 1e-6 and 1e21, exponent notation outside ("1e-7", "1e+21"), so a
// whole number has no fraction and no exponent.
void writeDouble(std::string& out, double x) {
  std::array<char, 400> buf{};
  const double mag = std::fabs(x);
  const bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (!exponent) {
    out += text;
    return;
  }
  // "1e-07" → "1e-7": drop the zero padding of a two-digit exponent.
  const auto e = text.find('e');
  out += text.substr(0, e + 2);
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out += digits;
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write(std::string& out, const json& v, int indent, int depth) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      out += std::to_string(v.get<json::number_integer_t>());
      return;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<json::number_unsigned_t>());
      return;
    case json::value_t::number_float:
      writeDouble(out, v.get<double>());
      return;
    case json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        write(out, item, indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      // The default object type is a std::map: keys already in byte order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        writeString(out, it.key());
        out += indent > 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

std::optional<std::string> encode(const json& value, int indent) {
  if (!encodable(value)) return std::nullopt;
  std::string out;
  write(out, value, indent, 0);
  return out;
}

}  // namespace

std::expected<nlohmann::json, std::string> ParseJSON(std::string_view text, std::size_t maxDepth) {
  if (!nestingWithin(text, maxDepth))
    return std::unexpected("JSON aninhado além de " + std::to_string(maxDepth) + " níveis");
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::string> ToCompactJSON(const nlohmann::json& value) { return encode(value, 0); }

std::optional<std::string> ToIndentedJSON(const nlohmann::json& value) { return encode(value, 2); }

}  // namespace limpera::fmtutil
