#include "app/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "platform/data_dir.h"
#include "settings/data_folder.h"

namespace limpera::app {
namespace {

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

OrderedWriter::OrderedWriter(std::vector<Target> targets) : targets_(std::move(targets)) {}

OrderedWriter::~OrderedWriter() {
  for (const auto& t : targets_)
    if (t.owned) ::close(t.fd);
}

void OrderedWriter::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  for (const auto& t : targets_) writeAll(t.fd, line.data(), line.size());
}

void SetupLogging(const std::filesystem::path& dataDir) {
  // The log names servers, users and databases: private folders (see
  // EnsureFolder) and a private file, also when an older one was readable.
  const auto logDir = dataDir / "logs";
  settings::EnsureFolder(dataDir);
  settings::EnsureFolder(logDir);

  std::vector<OrderedWriter::Target> targets;
  struct stat st{};
  if (::fstat(STDERR_FILENO, &st) == 0) targets.push_back({STDERR_FILENO, false});
  const auto file = logDir / "limpera.log";
  if (int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    ::fchmod(fd, 0600);
    targets.push_back({fd, true});
  }

  auto sink = std::make_shared<OrderedWriter>(std::move(targets));
  auto logger = std::make_shared<spdlog::logger>("limpera", std::move(sink));
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void SetupLogging() { SetupLogging(platform::DataDir()); }

}  // namespace limpera::app
