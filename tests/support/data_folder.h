#pragma once
// A data folder for one test: a fresh private folder (0700, as the program
// makes its own) under $TMPDIR or /tmp, removed with all it holds when the
// object goes.
//
// In-process code gets the folder handed in (session::StoresIn(Path())).
// Code that finds the user's data folder through the environment, as the
// executable and platform::DataDir() do, sees this one when it is made with
// Environment::Redirected: LOCALAPPDATA names Path() for the object's life
// and is restored after (the program's data folder is then Path() / "limpera").
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace limpera::testsupport {

class DataFolder {
 public:
  enum class Environment { Untouched, Redirected };

  explicit DataFolder(Environment env = Environment::Untouched, const std::string& prefix = "limpera-data") {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();  // no folder of its own: no test may run on a shared one
    path_ = tmpl;
    if (env == Environment::Redirected) {
      redirected_ = true;
      if (const char* old = std::getenv("LOCALAPPDATA")) previous_ = old;
      ::setenv("LOCALAPPDATA", path_.c_str(), 1);
    }
  }
  ~DataFolder() {
    if (redirected_) {
      if (previous_) ::setenv("LOCALAPPDATA", previous_->c_str(), 1);
      else ::unsetenv("LOCALAPPDATA");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool redirected_ = false;
  std::optional<std::string> previous_;  // LOCALAPPDATA before, when redirected
};

}  // namespace limpera::testsupport
