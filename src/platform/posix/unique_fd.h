#pragma once
// One owned file descriptor, closed when it goes. For the POSIX side of the
// platform layer only: nothing above it sees a descriptor.
#include <unistd.h>

#include <utility>

namespace limpera::platform::posix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Ok() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  // Closes now. The result of close(): some file systems report a late
  // write error only there.
  int Reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// Writes all of [p, p+n), retrying interrupted and short writes. 0 when
// done, otherwise the errno of the failure.
int WriteAll(int fd, const void* p, std::size_t n);

}  // namespace limpera::platform::posix
