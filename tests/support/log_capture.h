#pragma once
// The lines written to the process logger while a LogCapture lives, in
// order and without their line break; the previous logger comes back when
// it ends. Other threads (monitors, runs) may log meanwhile: the sink locks.
// Header only, so binaries that do not link the support library use it too.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace limpera::testsupport {

class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<LineSink>()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  // The lines that start with the prefix.
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }
  // True when one line is exactly this text.
  bool Has(std::string_view line) const {
    const auto lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void Clear() { sink_->Clear(); }

 private:
  class LineSink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> Lines() {
      std::lock_guard lock(this->mutex_);
      return lines_;
    }
    void Clear() {
      std::lock_guard lock(this->mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { lines_.emplace_back(msg.payload.data(), msg.payload.size()); }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<LineSink> sink_;
};

}  // namespace limpera::testsupport
