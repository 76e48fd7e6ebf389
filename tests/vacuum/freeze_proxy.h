#pragma once
// A loopback TCP relay in front of the test cluster that can stop passing
// bytes on demand: a session opened through it hangs in its next query
// until the relay thaws. Listens on 127.0.0.1 only.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace limpera::vactest {

class FreezeProxy {
 public:
  // Relays to upstreamHost:upstreamPort; null when no listener could be made.
  static std::unique_ptr<FreezeProxy> Start(const std::string& upstreamHost, int upstreamPort);
  ~FreezeProxy();
  FreezeProxy(const FreezeProxy&) = delete;
  FreezeProxy& operator=(const FreezeProxy&) = delete;

  int Port() const { return port_; }
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  FreezeProxy() = default;
  void acceptLoop();
  void pump(int from, int to);

  std::string upstreamHost_;
  int upstreamPort_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace limpera::vactest
