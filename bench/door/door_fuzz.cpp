// The door fuzzer run long against the real executable.
//
//   bench_door_fuzz [requests=20000] [seconds=600] [seed=1]
//
// Prints requests tried, answered, closed unanswered, hangs, 5xx, pipelined
// replies out of order, the statuses seen and the first offending inputs;
// exits 1 when the server hung, answered 5xx or died.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "support/door_fuzz.h"
#include "support/http_client.h"
#include "support/limpera_process.h"

using namespace limpera::testsupport;

int main(int argc, char** argv) {
  DoorFuzzOptions o;
  o.requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  o.budget = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 600);
  o.seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  o.workers = 16;
  o.slowClients = 6;
  o.vanishingStreams = 200;

  auto p = LimperaProcess::Start();
  if (!p) {
    std::cerr << "cannot start limpera: " << p.error() << "\n";
    return 2;
  }
  o.port = (*p)->Port();
  o.token = (*p)->Token();
  const DoorFuzzResult r = RunDoorFuzz(o);
  const bool alive = !(*p)->WaitExit(std::chrono::milliseconds(0));
  const auto after = Get(o.port, "/api/meta", {{"X-Auth-Token", o.token}});
  std::cout << "door fuzz, seed " << o.seed << ": " << Summary(r) << "\n"
            << "server alive afterwards: " << (alive ? "yes" : "NO") << ", plain request afterwards: " << after.status
            << "\n";
  for (const auto& f : r.findings) std::cout << "  " << f << "\n";
  return (r.hangs || r.status5xx || r.outOfOrder || !alive || after.status != 200) ? 1 : 0;
}
