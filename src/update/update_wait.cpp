#include "update/update_wait.h"

#include <chrono>

#include "platform/self_process.h"

namespace limpera::update {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<int> RunUpdateWait(const std::vector<std::string>& args) {
  if (args.empty() || args.front() != kUpdateWaitOption) return std::nullopt;
  if (args.size() != 3 || !allDigits(args[1]) || args[1].size() > 9) return 2;
  if (args[2] != kAnyStart && !allDigits(args[2])) return 2;
  const int pid = std::stoi(args[1]);
  if (pid <= 0) return 2;
  const std::string start = args[2] == kAnyStart ? std::string() : args[2];
  // The hand-over waits as long as the program runs (the page shuts it
  // down right after the update is prepared); each call is bounded, the
  // loop is not.
  while (!platform::WaitForProcessEnd(pid, start, std::chrono::hours(1))) {
  }
  return 0;
}

}  // namespace limpera::update
