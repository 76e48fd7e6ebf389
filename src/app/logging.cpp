#include "app/logging.h"

#include <spdlog/spdlog.h>

#include "platform/data_dir.h"

namespace limpera::app {

OrderedWriter::OrderedWriter(std::vector<platform::OutputFile> targets) : targets_(std::move(targets)) {}

void OrderedWriter::sink_it_(const spdlog::details::log_msg& msg) {
  // Formatted once, so every target gets identical bytes; base_sink holds its mutex during this
  // call, which keeps lines of different threads from mixing.
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  for (auto& t : targets_) (void)t.Write(std::string_view(line.data(), line.size()));
}

void SetupLogging(const std::filesystem::path& dataDir, bool toStandardError) {
  // The log names servers, users and databases: private folders (see
  // EnsurePrivateFolder) and a private file, also when an older one was
  // readable.
  const auto logDir = dataDir / "logs";
  platform::EnsurePrivateFolder(dataDir);
  platform::EnsurePrivateFolder(logDir);

  std::vector<platform::OutputFile> targets;
  if (toStandardError) {
    if (auto err = platform::OutputFile::StandardError()) targets.push_back(std::move(*err));
  }
  auto file = platform::OutputFile::Open(logDir / "limpera.log", platform::OpenMode::Append,
                                         platform::FileAccess::OwnerOnly);
  if (file) targets.push_back(std::move(*file));

  auto sink = std::make_shared<OrderedWriter>(std::move(targets));
  auto logger = std::make_shared<spdlog::logger>("limpera", std::move(sink));
  logger->set_pattern("%Y/%m/%d %H:%M:%S %v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

void SetupLogging() { SetupLogging(platform::DataDir()); }

}  // namespace limpera::app
