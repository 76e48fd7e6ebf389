/*
 * Collects statement parameters as text with a type OID beside each. Every Add appends to both
 * lists, so position n in one belongs to position n in the other and to $n+1 in the SQL. Invalid
 * text sets a problem instead of failing at once, and Conn checks it before sending.
 */
#include "db/pg_params.h"

#include <cmath>

#include <fmt/format.h>

namespace limpera::db::pg {
namespace {

constexpr Oid kInt8 = 20, kInt4 = 23, kText = 25, kFloat8 = 701, kInt4Array = 1007, kTextArray = 1009;

// Element of an array literal: always double-quoted, so blanks, commas,
// braces and the word NULL stay plain text.
void appendArrayElement(std::string& out, std::string_view v) {
  // The text a"b becomes "a\"b", and an empty string becomes "" rather than a missing element.
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

Params& Params::Add(std::string_view text) {
  // libpq reads text values up to the first NUL, which would cut this one short. The first problem
  // is kept, and the value is still added so later numbers stay right.
  if (text.find('\0') != std::string_view::npos && !problem_) {
    problem_ = fmt::format("parameter ${} contains a NUL byte", values_.size() + 1);
  }
  values_.emplace_back(std::string(text));
  types_.push_back(kText);
  return *this;
}

Params& Params::Add(std::int32_t v) {
  values_.emplace_back(std::to_string(v));
  types_.push_back(kInt4);
  return *this;
}

Params& Params::Add(std::int64_t v) {
  values_.emplace_back(std::to_string(v));
  types_.push_back(kInt8);
  return *this;
}

Params& Params::Add(double v) {
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v > 0 ? "Infinity" : "-Infinity";
  } else {
    s = fmt::format("{}", v);  // shortest text that reads back as the same double
  }
  values_.emplace_back(std::move(s));
  types_.push_back(kFloat8);
  return *this;
}

// An empty span gives {}, an empty array and not NULL.
Params& Params::Add(std::span<const std::int32_t> vs) {
  std::string s = "{";
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i) s.push_back(',');
    s += std::to_string(vs[i]);
  }
  s.push_back('}');
  values_.emplace_back(std::move(s));
  types_.push_back(kInt4Array);
  return *this;
}

Params& Params::Add(std::span<const std::string> vs) {
  std::string s = "{";
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (vs[i].find('\0') != std::string::npos && !problem_) {
      problem_ = fmt::format("parameter ${} contains a NUL byte", values_.size() + 1);
    }
    if (i) s.push_back(',');
    appendArrayElement(s, vs[i]);
  }
  s.push_back('}');
  values_.emplace_back(std::move(s));
  types_.push_back(kTextArray);
  return *this;
}

Params& Params::AddNull(Oid type) {
  values_.emplace_back(std::nullopt);
  types_.push_back(type);
  return *this;
}

std::vector<const char*> Params::ValuePointers() const {
  std::vector<const char*> out;
  out.reserve(values_.size());
  // The pointers lead into values_, so they hold only while this object lives and gains no
  // parameters; nullptr stands for SQL NULL.
  for (const auto& v : values_) out.push_back(v ? v->c_str() : nullptr);
  return out;
}

}  // namespace limpera::db::pg
