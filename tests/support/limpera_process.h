#pragma once
// Starting the real limpera executable from a test.
//
//   auto p = testsupport::LimperaProcess::Start();          // headless, free port
//   ASSERT_TRUE(p) << p.error();
//   auto r = testsupport::Get((*p)->Port(), "/api/meta", {{"X-Auth-Token", (*p)->Token()}});
//
// Every process gets its own temporary data folder (LOCALAPPDATA), so
// nothing touches the real home; it is removed when the process object
// goes. The executable is $LIMPERA_BIN, or the one this build made. Link
// `limpera_test_support` and add a dependency on the `limpera` target.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace limpera::testsupport {

// $LIMPERA_BIN, else the executable of this build tree.
std::string LimperaBinary();

struct ProcessOptions {
  // The executable to start; empty: LimperaBinary().
  std::string binary{};
  std::vector<std::string> args = {"--no-browser", "--port", "0"};
  // Added to (or replacing in) the inherited environment; a name written
  // "!NAME" removes NAME from it. LOCALAPPDATA is set to the process's
  // temporary folder unless given here.
  std::map<std::string, std::string> env{};
  // Wait for the banner's "  Abrindo: http://127.0.0.1:PORT/?t=TOKEN" line
  // and parse the port and token from it.
  bool waitForBanner = true;
  std::chrono::milliseconds startTimeout{15000};
};

class LimperaProcess {
 public:
  // Starts the executable. Fails when it cannot be started or (with
  // waitForBanner) exits or stays silent before printing the address; the
  // error carries what it wrote.
  static std::expected<std::unique_ptr<LimperaProcess>, std::string> Start(ProcessOptions options = {});

  // Sends SIGTERM if still running, waits up to 10 s, then SIGKILL; removes
  // the temporary folder.
  ~LimperaProcess();
  LimperaProcess(const LimperaProcess&) = delete;
  LimperaProcess& operator=(const LimperaProcess&) = delete;

  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  const std::string& Token() const { return token_; }
  // "http://127.0.0.1:PORT/?t=TOKEN" as printed.
  const std::string& URL() const { return url_; }
  // The LOCALAPPDATA folder of this process (the data folder is its
  // "limpera" subfolder).
  const std::filesystem::path& Home() const { return home_; }

  void Signal(int sig) const;
  // The exit status once the process ends within `timeout`: the exit code,
  // or 128 + signal number when a signal ended it. Nothing on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);

  // Waits until the process closed its standard output and error (it has
  // ended, or closed them). False on time-out.
  bool WaitOutputClosed(std::chrono::milliseconds timeout);

  // Everything written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  LimperaProcess() = default;
  struct Output;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int port_ = 0;
  std::string token_;
  std::string url_;
  std::filesystem::path home_;
  std::shared_ptr<Output> output_;
};

// Runs the executable to its end (for --version, --help, bad options).
struct RunResult {
  int status = -1;  // exit code, 128 + signal, or -1 on time-out (then killed)
  std::string out;
  std::string err;
  std::filesystem::path home;  // its LOCALAPPDATA, kept for inspection; caller removes
};
RunResult RunLimpera(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A fresh private temporary folder (mkdtemp under $TMPDIR or /tmp).
std::filesystem::path MakeTempDir(const std::string& prefix = "limpera-test");

}  // namespace limpera::testsupport
