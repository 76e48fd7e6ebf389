// Measures and prints, for `limpera` with no option (the window) on Xvfb:
//   - time from exec to the page's first load-finished, median of 7 starts;
//   - resident memory (VmRSS, and PSS, which does not count a shared
//     library once per process) of limpera plus every process it started
//     (WebKit's web and network processes) once the page shows the
//     database list of the server in LIMPERA_PG_* (skipped without it).
// The executable is $LIMPERA_BIN or the one of this build tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "window_process.h"

using namespace std::chrono;
namespace ts = limpera::testsupport;

namespace {

long fieldKiB(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}

// Resident memory, and its proportional share (shared library pages split
// among the processes mapping them), which adds up across processes.
struct Memory {
  long rss = 0, pss = 0;
};
Memory memoryOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  return {fieldKiB(dir + "/status", "VmRSS:"), fieldKiB(dir + "/smaps_rollup", "Pss:")};
}

pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Memory of `root` and all its descendants, by process name.
std::map<std::string, Memory> treeMemory(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parents[pid] = parentOf(pid);
  }
  std::map<std::string, Memory> out;
  for (const auto& [pid, ppid] : parents) {
    pid_t p = pid;
    while (p > 1 && p != root) p = parents.count(p) ? parents[p] : -1;
    if (p != root) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    const Memory m = memoryOf(pid);
    out[name].rss += m.rss;
    out[name].pss += m.pss;
  }
  return out;
}

}  // namespace

int main() {
  auto x = ts::XServer::Start();
  if (!x) {
    std::fprintf(stderr, "Xvfb: %s\n", x.error().c_str());
    return 1;
  }
  std::vector<double> loadMs;
  for (int i = 0; i < 7; ++i) {
    const auto start = steady_clock::now();
    auto w = ts::WindowProcess::Start((*x)->Display());
    if (!w) {
      std::fprintf(stderr, "window did not start: %s\n", w.error().c_str());
      return 1;
    }
    if (!(*w)->WaitEvent("load-finished", 60s)) {
      std::fprintf(stderr, "window did not load; its stderr:\n%s\n", (*w)->Stderr().c_str());
      return 1;
    }
    loadMs.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    (*w)->RequestClose();
    (*w)->WaitExit(30s);
  }
  std::sort(loadMs.begin(), loadMs.end());
  std::printf("window: exec -> load-finished median %.0f ms (min %.0f, max %.0f, n=%zu)\n", loadMs[loadMs.size() / 2],
              loadMs.front(), loadMs.back(), loadMs.size());

  const char* host = std::getenv("LIMPERA_PG_HOST");
  const char* port = std::getenv("LIMPERA_PG_PORT");
  const char* user = std::getenv("LIMPERA_PG_USER");
  const char* password = std::getenv("LIMPERA_PG_PASSWORD");
  if (!host || !port || !user || !password) {
    std::printf("window: RSS after the database list: skipped (no LIMPERA_PG_* server)\n");
    return 0;
  }
  auto w = ts::WindowProcess::Start((*x)->Display());
  if (!w || !(*w)->WaitEvent("load-finished", 60s)) return 1;
  auto js = [](const std::string& s) { return nlohmann::json(s).dump(); };
  // Log in once the page has read /api/state (the version shows), as a
  // user would.
  if (!(*w)->WaitUntil("return !!document.querySelector('#connect-form') && "
                       "document.querySelector('#view-connect').offsetParent !== null && "
                       "(document.querySelector('#app-version')?.textContent || '') !== '';",
                       30s)) {
    std::fprintf(stderr, "the page never read its state\n");
    return 1;
  }
  // A login the page drops (it is still settling after start) is sent
  // again; what is measured is the window once the list is shown.
  const std::string login =
      "const f = document.querySelector('#connect-form');"
      "const set = (n, v) => { const i = f.querySelector(`[name=\"${n}\"]`); i.value = v;"
      " i.dispatchEvent(new Event('input', {bubbles: true})); };"
      "set('host', " + js(host) + "); set('port', " + js(port) + "); set('user', " + js(user) +
      "); set('password', " + js(password) + "); document.querySelector('#btn-connect').click(); return true;";
  bool listed = false;
  for (int attempt = 0; attempt < 3 && !listed; ++attempt) {
    (*w)->Eval(login);
    listed = (*w)->WaitUntil("return document.querySelectorAll('.db-card').length > 0;", 20s);
  }
  if (!listed) {
    auto shown = (*w)->Eval("return document.body.innerText.slice(0, 600);");
    std::fprintf(stderr, "the database list never showed; the page shows:\n%s\n",
                 shown ? shown->c_str() : shown.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // let the page settle after its last poll
  Memory total;
  for (const auto& [name, m] : treeMemory((*w)->Pid())) {
    std::printf("window: %-16s RSS %7.1f MiB  PSS %7.1f MiB\n", name.c_str(), m.rss / 1024.0, m.pss / 1024.0);
    total.rss += m.rss;
    total.pss += m.pss;
  }
  std::printf("window: total (limpera + WebKit processes) RSS %.1f MiB  PSS %.1f MiB\n", total.rss / 1024.0,
              total.pss / 1024.0);
  (*w)->RequestClose();
  (*w)->WaitExit(30s);
  return 0;
}
