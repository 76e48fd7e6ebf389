// Measures and prints, for `limpera --no-browser`:
//   - resident memory (VmRSS) of an idle process after about 1 s (goal < 15 MiB);
//   - time from exec to the first accepted TCP connection, median of 20
//     starts (goal < 50 ms);
//   - one authorised GET /api/meta over a kept-alive connection, median of
//     2000 requests.
// The executable is $LIMPERA_BIN or the one of this build tree. Everything
// stays on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/limpera_process.h"

using namespace std::chrono;
namespace ts = limpera::testsupport;

namespace {

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. With
// an even count it returns the upper of the two middle values: for 20 starts that is index 10, the
// 11th smallest. The vector must not be empty; main checks starts before calling.
template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads the kernel's figure from /proc. "VmRSS:" is six characters, so substr(6) begins at the
// padding, which stol skips before it stops at the unit. Returns -1 if the file cannot be read or
// has no such line.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int freePort() {
  // The zeroed address leaves the port at 0, which makes bind pick an unused one; getsockname then
  // reads it back. The socket is closed before returning so that the child can bind the same port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A socket whose connect failed is not reused: each attempt opens and closes its own.
bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// exec → first successful connect, in microseconds; -1 on failure.
long timeToFirstConnection(const std::string& bin, const std::string& home) {
  const int port = freePort();
  // Kept in a named variable because argv holds a pointer into it that must stay valid until the
  // spawn.
  const std::string portArg = std::to_string(port);
  const std::string envHome = "LOCALAPPDATA=" + home;
  std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("--no-browser"),
                             const_cast<char*>("--port"), const_cast<char*>(portArg.c_str()), nullptr};
  // This is the child's whole environment; nothing is inherited from the benchmark's own.
  std::vector<char*> envp = {const_cast<char*>(envHome.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Keeps the child's output from mixing with the printed figures.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // Taken before the spawn, so process creation counts too. The result can also include one 100 µs
  // pause between attempts.
  const auto start = steady_clock::now();
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  long us = -1;
  // After 10 s without a connection us stays -1, but the child is still stopped and reaped below.
  while (steady_clock::now() - start < 10s) {
    if (connects(port)) {
      us = duration_cast<microseconds>(steady_clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(100us);
  }
  ::kill(pid, SIGTERM);
  // Waiting for the exit means that two measured starts never overlap.
  int status;
  ::waitpid(pid, &status, 0);
  return us;
}

}  // namespace

int main() {
  const std::string bin = ts::LimperaBinary();
  std::printf("limpera: %s\n", bin.c_str());

  // Idle memory.
  {
    auto p = ts::LimperaProcess::Start();
    if (!p) {
      std::fprintf(stderr, "start failed: %s\n", p.error().c_str());
      return 1;
    }
    std::this_thread::sleep_for(1s);
    const long kib = rssKiB((*p)->Pid());
    std::printf("idle resident memory:          %.1f MiB (goal < 15 MiB)\n", kib / 1024.0);

    // Request cost on one kept-alive connection.
    httplib::Client client("127.0.0.1", (*p)->Port());
    // Without this each request would also pay for a new TCP connection.
    client.set_keep_alive(true);
    httplib::Headers h = {{"X-Auth-Token", (*p)->Token()}};
    for (int i = 0; i < 100; ++i) client.Get("/api/meta", h);  // warm-up
    std::vector<double> us;
    int failures = 0;
    for (int i = 0; i < 2000; ++i) {
      const auto t0 = steady_clock::now();
      auto res = client.Get("/api/meta", h);
      // The clock is read before the status check, and failed requests stay among the samples.
      us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
      if (!res || res->status != 200) ++failures;
    }
    std::printf("GET /api/meta (kept alive):    median %.1f µs, p90 %.1f µs over 2000 (%d failed)\n", median(us),
                [&] {
                  auto v = us;
                  std::sort(v.begin(), v.end());
                  // Index 1800 of 2000 sorted samples.
                  return v[v.size() * 9 / 10];
                }(),
                failures);
    std::printf("resident memory after load:    %.1f MiB\n", rssKiB((*p)->Pid()) / 1024.0);
  }

  // Start-up time.
  const auto home = ts::MakeTempDir("limpera-bench");
  std::vector<long> starts;
  for (int i = 0; i < 20; ++i) {
    const long us = timeToFirstConnection(bin, home.string());
    // Failed starts are left out, so the count printed below can be less than 20.
    if (us >= 0) starts.push_back(us);
  }
  std::filesystem::remove_all(home);
  if (starts.empty()) {
    std::fprintf(stderr, "no start succeeded\n");
    return 1;
  }
  std::printf("exec to first accepted conn.:  median %.1f ms over %zu starts (goal < 50 ms), min %.1f ms, max %.1f ms\n",
              median(starts) / 1000.0, starts.size(), *std::min_element(starts.begin(), starts.end()) / 1000.0,
              *std::max_element(starts.begin(), starts.end()) / 1000.0);
  return 0;
}
