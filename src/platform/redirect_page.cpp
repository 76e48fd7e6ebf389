/*
 * Builds an HTML page that forwards to an address by two routes, each with its own escaping
 * because the address lands in an HTML attribute and in a JavaScript string.
 */
#include "platform/redirect_page.h"

namespace limpera::platform {
namespace {

std::string htmlAttrEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsStringEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x20) {
      static constexpr char hex[] = "0123456789abcdef";
      const auto u = static_cast<unsigned char>(c);
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string RedirectPage(std::string_view url) {
  return "<!doctype html>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0; url=" + htmlAttrEscape(url) + "\">\n"
         "<script>location.replace(\"" + jsStringEscape(url) + "\");</script>\n";
}

}  // namespace limpera::platform
