#include "db/pg_fields.h"

#include <fmt/format.h>

namespace limpera::db::pg {
namespace {

Error notAnArray(std::string_view text) {
  return ClientError(fmt::format("unreadable array value \"{}\"", text.substr(0, 64)));
}

}  // namespace

std::expected<std::vector<std::optional<std::string>>, Error> ParseArrayText(std::string_view text) {
  std::vector<std::optional<std::string>> out;
  // An array whose lower bound is not 1 comes with its bounds first
  // ("[0:2]={1,2,3}", as an int2vector cast to an array).
  if (!text.empty() && text.front() == '[') {
    const auto eq = text.find("]={");
    if (eq == std::string_view::npos) return std::unexpected(notAnArray(text));
    text.remove_prefix(eq + 2);
  }
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::unexpected(notAnArray(text));
  const std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) return out;
  std::size_t i = 0;
  while (true) {
    std::string element;
    bool quoted = false;
    if (i < body.size() && body[i] == '"') {
      quoted = true;
      ++i;
      while (i < body.size() && body[i] != '"') {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        element.push_back(body[i++]);
      }
      if (i >= body.size()) return std::unexpected(notAnArray(text));
      ++i;  // the closing quote
    } else {
      while (i < body.size() && body[i] != ',') {
        // A nested array or a quote inside a bare element is not a plain list.
        if (body[i] == '{' || body[i] == '}' || body[i] == '"') return std::unexpected(notAnArray(text));
        element.push_back(body[i++]);
      }
      if (element.empty()) return std::unexpected(notAnArray(text));
    }
    if (!quoted && element == "NULL") {
      out.emplace_back();
    } else {
      out.emplace_back(std::move(element));
    }
    if (i == body.size()) break;
    if (body[i] != ',') return std::unexpected(notAnArray(text));
    ++i;
  }
  return out;
}

template <>
std::expected<std::string, Error> ParseElement<std::string>(std::string_view text) {
  return std::string(text);
}

template <>
std::expected<bool, Error> ParseElement<bool>(std::string_view text) {
  if (text == "t") return true;
  if (text == "f") return false;
  return std::unexpected(ClientError(fmt::format("unreadable boolean value \"{}\"", text.substr(0, 64))));
}

template <>
std::expected<std::int64_t, Error> ParseElement<std::int64_t>(std::string_view text) {
  return ParseInt64(text);
}

template <>
std::expected<std::int32_t, Error> ParseElement<std::int32_t>(std::string_view text) {
  auto v = ParseInt64(text);
  if (!v) return std::unexpected(v.error());
  if (*v < INT32_MIN || *v > INT32_MAX) {
    return std::unexpected(ClientError(fmt::format("value {} does not fit a 32-bit integer", *v)));
  }
  return static_cast<std::int32_t>(*v);
}

template <>
std::expected<double, Error> ParseElement<double>(std::string_view text) {
  return ParseDouble(text);
}

Fields::Fields(const Result& result) : result_(result) {
  if (!result.get()) return;
  for (int c = 0; c < result.Columns(); ++c) positions_.emplace(PQfname(result.get(), c), c);
}

RowFields Fields::Row(int row) const { return RowFields(*this, row); }

int RowFields::position(std::string_view name) {
  if (failure_) return -1;
  auto it = fields_.positions_.find(std::string(name));
  if (it == fields_.positions_.end()) {
    fail(ClientError(fmt::format("the result has no column \"{}\"", name)));
    return -1;
  }
  return it->second;
}

void RowFields::fail(Error e) {
  if (!failure_) failure_ = std::move(e);
}

}  // namespace limpera::db::pg
