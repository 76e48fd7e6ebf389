#include <utility>

#include "platform/files.h"

// What an open file owns moves with it, whatever the system's handle is;
// opening, writing and closing are each system's own.
namespace limpera::platform {

OutputFile::OutputFile(OutputFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), owned_(std::exchange(other.owned_, false)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

OutputFile::~OutputFile() { (void)Close(); }

}  // namespace limpera::platform
