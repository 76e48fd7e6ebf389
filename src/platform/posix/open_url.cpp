#include "platform/open_url.h"

#include <cstdlib>
#include <string_view>

#include "platform/data_dir.h"
#include "platform/detached_process.h"
#include "platform/files.h"

namespace limpera::platform {
namespace {

const std::string& openerCommand() {
  static const std::string cmd = [] {
    const char* test = std::getenv("LIMPERA_TEST_OPENER");
    return std::string(test && *test ? test : "xdg-open");
  }();
  return cmd;
}

bool startOpener(const std::string& target) { return SpawnDetached(openerCommand(), {target}).has_value(); }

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

std::filesystem::path PrivatePageDir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return std::filesystem::path(run) / "limpera";
  return DataDir() / "run";
}

bool OpenURL(const std::string& url) { return startOpener(url); }

bool OpenURLPrivately(const std::string& url, const std::filesystem::path& privateDir) {
  if (!EnsurePrivateFolder(privateDir)) return false;

  const auto page = privateDir / "abrir.html";
  const std::string body =
      "<!doctype html>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0; url=" + htmlAttrEscape(url) + "\">\n"
      "<script>location.replace(\"" + jsStringEscape(url) + "\");</script>\n";

  // Never written through a link someone planted in our place.
  auto file = OutputFile::Open(page, OpenMode::Truncate, FileAccess::OwnerOnly);
  if (!file || !file->Write(body) || !file->Close()) return false;
  return startOpener("file://" + PathText(page));
}

}  // namespace limpera::platform
