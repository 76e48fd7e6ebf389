#include "support/own_cluster.h"

#include <array>
#include <cstdio>
#include <sstream>

#include "support/limpera_process.h"

namespace limpera::testsupport {
namespace {

const std::string kScript = std::string(LIMPERA_SOURCE_DIR) + "/scripts/pg";

// Runs a shell-free command line built from fixed words and a path of our
// own making; its standard output, or the failure.
std::expected<std::string, std::string> run(const std::string& args, const std::string& binDir = {}) {
  if (binDir.find('\'') != std::string::npos) return std::unexpected("a quote in the binaries' folder: " + binDir);
  const std::string env = binDir.empty() ? std::string() : "LIMPERA_PG_BINDIR='" + binDir + "' ";
  const std::string cmd = env + "'" + kScript + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::unexpected("cannot run " + cmd);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int status = ::pclose(p);
  if (status != 0) return std::unexpected(cmd + " failed:\n" + out);
  return out;
}

}  // namespace

std::expected<std::unique_ptr<OwnCluster>, std::string> OwnCluster::Start(const std::string& binDir) {
  std::unique_ptr<OwnCluster> c(new OwnCluster());
  c->dir_ = MakeTempDir("limpera-cluster");
  std::filesystem::permissions(c->dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);
  auto out = run("start '" + (c->dir_ / "pg").string() + "' --plain", binDir);
  if (!out) return std::unexpected(out.error());
  std::istringstream lines(*out);
  std::string line;
  c->server_.tls = false;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (!line.starts_with("export ") || eq == std::string::npos) continue;
    const std::string key = line.substr(7, eq - 7), value = line.substr(eq + 1);
    if (key == "LIMPERA_PG_PLAIN_HOST") c->server_.host = value;
    else if (key == "LIMPERA_PG_PLAIN_PORT") c->server_.port = std::stoi(value);
    else if (key == "LIMPERA_PG_PLAIN_USER") c->server_.user = value;
    else if (key == "LIMPERA_PG_PLAIN_PASSWORD") c->server_.password = value;
  }
  if (c->server_.port == 0 || c->server_.password.empty()) return std::unexpected("scripts/pg printed:\n" + *out);
  return c;
}

OwnCluster::~OwnCluster() {
  (void)run("stop '" + (dir_ / "pg").string() + "'");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::expected<void, std::string> OwnCluster::Halt(const std::string& mode) {
  // The mode goes into the shell command unquoted, so only these two words are let through.
  if (mode != "immediate" && mode != "fast") return std::unexpected("unknown mode " + mode);
  auto out = run("halt '" + (dir_ / "pg").string() + "' " + mode);
  if (!out) return std::unexpected(out.error());
  return {};
}

std::expected<void, std::string> OwnCluster::Resume() {
  // Takes the same path as Halt and leaves the stored connection settings as Start read them.
  auto out = run("resume '" + (dir_ / "pg").string() + "'");
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace limpera::testsupport
