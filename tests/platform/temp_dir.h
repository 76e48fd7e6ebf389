#pragma once
// A fresh folder under the system's temporary folder, removed with its
// content. Made with the standard library only, so the tests build for every
// system the platform layer supports.
#include <filesystem>
#include <random>
#include <string>

namespace limpera::platform::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("limpera-platform-" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace limpera::platform::testing
