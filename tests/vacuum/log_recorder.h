/*
 * Records what the code under test logs and reports as status, for the tests to read back.
 * LogRecorder swaps the process-wide default logger for one that writes into a LineSink, and its
 * destructor restores the earlier one, so recorders must end in reverse order of their start.
 * StatusRecorder hands out a callback that appends to a list. Both lists are guarded by a mutex
 * and read as copies.
 */
#pragma once
// Collects, in order, the lines written to the process logger and the status
// texts a callback receives, then puts the previous logger back.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "vacuum/status_fn.h"

namespace limpera::vactest {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(this->mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ already held, so it must not lock again. The payload is only
  // a view of the bare message, without time or level, and is copied here.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LogRecorder {
 public:
  LogRecorder() : previous_(spdlog::default_logger()), sink_(std::make_shared<LineSink>()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("vactest", sink_));
  }
  ~LogRecorder() { spdlog::set_default_logger(previous_); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  bool Has(const std::string& line) const {
    for (auto& l : Lines())
      if (l == line) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<LineSink> sink_;
};

// Status texts in arrival order; safe to read while monitors still call in.
class StatusRecorder {
 public:
  vacuum::StatusFn Fn() {
    // The callback holds its own shares of the list and mutex, not this, so it may outlive the
    // recorder. Copies of a recorder see the same texts.
    auto texts = texts_;
    auto mu = mu_;
    return [texts, mu](const std::string& s) {
      std::lock_guard lock(*mu);
      texts->push_back(s);
    };
  }
  std::vector<std::string> Texts() const {
    std::lock_guard lock(*mu_);
    return *texts_;
  }
  std::size_t Count() const { return Texts().size(); }
  bool Has(const std::string& s) const {
    for (auto& t : Texts())
      if (t == s) return true;
    return false;
  }

 private:
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> texts_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace limpera::vactest
