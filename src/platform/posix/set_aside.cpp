#include "platform/set_aside.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace limpera::platform {
namespace {

constexpr int kMaxTries = 100;

std::string describe(const std::filesystem::path& p, int err) { return p.string() + ": " + std::strerror(err); }

}  // namespace

std::expected<std::filesystem::path, std::string> SetAside(const std::filesystem::path& file) {
  for (int n = 1; n <= kMaxTries; ++n) {
    std::filesystem::path target = file;
    target += n == 1 ? ".bad" : ".bad." + std::to_string(n);
    // link() never replaces an existing name, unlike rename(); the original
    // name goes only once the copy under the new one exists.
    if (::link(file.c_str(), target.c_str()) == 0) {
      if (::unlink(file.c_str()) != 0) {
        const int err = errno;
        ::unlink(target.c_str());
        return std::unexpected(describe(file, err));
      }
      return target;
    }
    if (errno != EEXIST) return std::unexpected(describe(file, errno));
  }
  return std::unexpected(describe(file, EEXIST));
}

}  // namespace limpera::platform
