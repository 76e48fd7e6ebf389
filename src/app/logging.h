#pragma once
// The process-wide log: standard error (when there is one) and
// <data folder>/logs/limpera.log, every line prefixed with the local
// "YYYY/MM/DD HH:MM:SS ". Everyone logs with spdlog::info(…).
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/files.h"

namespace limpera::app {

// Writes every formatted line to each target file in order; errors of a
// target are ignored, so one broken target never silences the others.
class OrderedWriter : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit OrderedWriter(std::vector<platform::OutputFile> targets);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<platform::OutputFile> targets_;
};

// Installs the process-wide logger. Log folder: DataDir()/"logs" (the data
// folder and it made or narrowed to 0700 by platform::EnsurePrivateFolder;
// failures ignored). Targets in order: standard error when there is one, then
// limpera.log (append, 0600 also when it existed, never through a link) if
// it opens; with neither, lines are discarded.
void SetupLogging();

// The same, with the data folder given (tests). Without `toStandardError`
// the lines go to the file only: the subcommands keep standard error for
// their own progress and messages.
void SetupLogging(const std::filesystem::path& dataDir, bool toStandardError = true);

}  // namespace limpera::app
