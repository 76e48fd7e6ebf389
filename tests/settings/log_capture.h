/*
 * The constructor puts a fresh in-memory logger in place of the default one, and the destructor
 * puts the earlier one back. Nested captures must therefore end in reverse order, as block scope
 * ensures.
 */
#pragma once
// Captures the lines written to the process-wide logger while alive.
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace limpera::testing {

class LogCapture {
 public:
  LogCapture()
      : previous_(spdlog::default_logger()), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    // Bare message text, with no time or level, lets tests compare whole lines.
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  // Returns copies without line ends; past 1000 lines the oldest are gone.
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace limpera::testing
