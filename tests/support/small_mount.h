#pragma once
// A folder that can be made full or read-only, for tests of what happens
// when files cannot be written. A tmpfs of a few kilobytes is mounted on it
// when the test may mount (root, as in CI); otherwise only the read-only
// case exists, as a folder without write permission (which does not stop
// root, hence the mount). The test skips, with the reason, when neither is
// possible.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace limpera::testsupport {

class LimitedFolder {
 public:
  // Creates `dir` (and its parents) and tries to mount `bytes` of tmpfs on it.
  LimitedFolder(std::filesystem::path dir, std::size_t bytes) : dir_(std::move(dir)), bytes_(bytes) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options().c_str()) == 0) {
      mounted_ = true;
    } else {
      mountError_ = std::strerror(errno);
    }
  }
  LimitedFolder(const LimitedFolder&) = delete;
  LimitedFolder& operator=(const LimitedFolder&) = delete;
  ~LimitedFolder() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    else ::chmod(dir_.c_str(), 0700);
  }

  const std::filesystem::path& path() const { return dir_; }

  // Nothing when the folder can be filled; else why not (for GTEST_SKIP).
  std::optional<std::string> CannotFill() const {
    if (mounted_) return std::nullopt;
    return "no small file system to fill: mounting a tmpfs failed (" + mountError_ + ")";
  }

  // Fills the file system to the last byte with a file "filler" (no report's
  // name). Nothing on success; else why not.
  std::optional<std::string> Fill() {
    if (auto why = CannotFill()) return why;
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("cannot create the filler: ") + std::strerror(errno);
    const std::string block(4096, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
    return std::nullopt;
  }

  // Makes the folder read-only. Nothing on success; else why not.
  std::optional<std::string> MakeReadOnly() {
    if (mounted_) {
      if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options().c_str()) == 0)
        return std::nullopt;
      return std::string("remounting read-only failed: ") + std::strerror(errno);
    }
    if (::geteuid() == 0) return "running as root without permission to mount (" + mountError_ + ")";
    if (::chmod(dir_.c_str(), 0500) != 0) return std::string("chmod failed: ") + std::strerror(errno);
    return std::nullopt;
  }

  // Back to writable (to clean up, or to show that writing works again).
  void MakeWritable() {
    if (mounted_) ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT, options().c_str());
    else ::chmod(dir_.c_str(), 0700);
  }

 private:
  std::string options() const { return "size=" + std::to_string(bytes_) + ",mode=0700"; }

  std::filesystem::path dir_;
  std::size_t bytes_;
  bool mounted_ = false;
  std::string mountError_;
};

}  // namespace limpera::testsupport
