#pragma once
// Collects, in order, the status texts a callback receives.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vacuum/status_fn.h"

namespace limpera::vactest {

// Status texts in arrival order; safe to read while monitors still call in.
class StatusRecorder {
 public:
  vacuum::StatusFn Fn() {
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
