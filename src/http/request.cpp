/*
 * Looks up headers, ignoring ASCII case, and query parameters by exact name. Results are views
 * into the Request's own strings and must not outlive them; a missing name and an empty value look
 * alike.
 */
#include "http/request.h"

#include <algorithm>

namespace limpera::http {
namespace {

// Independent of the locale: bytes outside A to Z pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::string_view Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view Request::QueryValue(std::string_view name) const {
  auto it = query.find(name);
  return it == query.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace limpera::http
