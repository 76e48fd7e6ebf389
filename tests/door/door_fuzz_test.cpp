// The real executable under a short burst of malformed and hostile
// requests: it must never crash, hang, answer 5xx or answer pipelined
// requests out of order, and must still serve a plain request afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "support/door_fuzz.h"
#include "support/http_client.h"
#include "support/limpera_process.h"

namespace limpera::testsupport {
namespace {

std::uint64_t seedFromEnv() {
  const char* s = std::getenv("LIMPERA_DOOR_FUZZ_SEED");
  return s && *s ? std::strtoull(s, nullptr, 10) : 20261215;
}

TEST(DoorFuzz, SurvivesHostileRequestsAndKeepsServing) {
  auto p = LimperaProcess::Start();
  ASSERT_TRUE(p) << p.error();

  DoorFuzzOptions o;
  o.port = (*p)->Port();
  o.token = (*p)->Token();
  o.seed = seedFromEnv();
  o.requests = 500;
  o.workers = 12;
  o.slowClients = 3;
  o.vanishingStreams = 20;
  o.budget = std::chrono::seconds(45);
  const DoorFuzzResult r = RunDoorFuzz(o);
  std::cout << "door fuzz (seed " << o.seed << "): " << Summary(r) << "\n";
  for (const auto& f : r.findings) ADD_FAILURE() << f;

  EXPECT_GE(r.tried, 100) << "too few requests went out to mean anything";
  EXPECT_EQ(r.hangs, 0);
  EXPECT_EQ(r.status5xx, 0);
  EXPECT_EQ(r.outOfOrder, 0);
  // Most requests are answered, not merely dropped.
  EXPECT_GT(r.answered, r.tried / 2);

  EXPECT_FALSE((*p)->WaitExit(std::chrono::milliseconds(0))) << "the server died:\n" << (*p)->Stderr();
  const auto after = Get((*p)->Port(), "/api/meta", {{"X-Auth-Token", (*p)->Token()}});
  EXPECT_EQ(after.status, 200) << after.error;
  EXPECT_EQ((*p)->Stderr().find("Sanitizer"), std::string::npos) << (*p)->Stderr();
}

}  // namespace
}  // namespace limpera::testsupport
