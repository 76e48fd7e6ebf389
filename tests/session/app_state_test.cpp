/*
 * Checks the shared session state without a server: access tokens, the fan-out of envelopes to
 * subscribers, and closing. Each state is built on a data folder of its test. Broadcast offers an
 * envelope to the queue of each current subscriber, and Pop takes envelopes out in the order they
 * went in. Pop's result tells an envelope, an elapsed wait and an interruption apart, and the
 * tests rely on that distinction.
 */
#include "session/app_state.h"
#include "support/data_folder.h"

#include <gtest/gtest.h>

#include <set>

namespace limpera::session {
namespace {

using namespace std::chrono_literals;

TEST(Token, FortyThreeUrlSafeCharactersAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = NewToken();
    ASSERT_EQ(t.size(), 43u) << t;
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Authorized, ExactMatchOnEitherSource) {
  testsupport::DataFolder data;
  AppState s("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ", StoresIn(data.Path()));
  const std::string good = s.Token();
  // Same length as the real token and different only in its last character, X for Q, so a
  // comparison of length or of a prefix would accept it.
  const std::string oneOff = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPX";
  EXPECT_TRUE(s.Authorized(good, ""));
  EXPECT_TRUE(s.Authorized("", good));
  EXPECT_TRUE(s.Authorized(oneOff, good));
  EXPECT_FALSE(s.Authorized(oneOff, ""));
  EXPECT_FALSE(s.Authorized("", oneOff));
  EXPECT_FALSE(s.Authorized("", ""));
  EXPECT_FALSE(s.Authorized(good.substr(1), good.substr(1)));
  EXPECT_FALSE(s.Authorized(good + good, ""));
  // An empty token never authorises an empty value.
  AppState empty("", StoresIn(data.Path()));
  EXPECT_FALSE(empty.Authorized("", ""));
}

// Shared and const, because the same object can sit in several queues at once.
Envelope envelope(int i) { return std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "n"}, {"i", i}}); }

TEST(Broadcast, FullQueueMissesLaterEnvelopesOthersUnaffected) {
  testsupport::DataFolder data;
  auto s = NewAppState(StoresIn(data.Path()));
  auto slow = s->Subscribe();
  auto fast = s->Subscribe();
  EXPECT_EQ(s->SubscriberCount(), 2u);

  int fastGot = 0;
  for (int i = 0; i < 2500; ++i) {
    s->Broadcast(envelope(i));  // never waits, even with `slow` full
    // Emptying this queue after every broadcast keeps it from filling, while `slow` stops at 2000
    // and misses 2000 to 2499.
    auto p = fast->Pop(0ms);
    ASSERT_EQ(p.result, SubscriberQueue::Wait::Got);
    EXPECT_EQ((*p.envelope)["i"], i);
    ++fastGot;
  }
  EXPECT_EQ(fastGot, 2500);
  ASSERT_EQ(slow->Size(), SubscriberQueue::kCapacity);
  // The first 2000, in order; the rest were missed.
  for (int i = 0; i < 2000; ++i) {
    auto p = slow->Pop(0ms);
    ASSERT_EQ(p.result, SubscriberQueue::Wait::Got);
    ASSERT_EQ((*p.envelope)["i"], i);
  }
  EXPECT_EQ(slow->Pop(0ms).result, SubscriberQueue::Wait::TimedOut);
}

TEST(Broadcast, SharesOneEnvelopeAndSkipsUnsubscribed) {
  testsupport::DataFolder data;
  auto s = NewAppState(StoresIn(data.Path()));
  auto a = s->Subscribe();
  auto b = s->Subscribe();
  s->Unsubscribe(b);
  auto e = envelope(1);
  s->Broadcast(e);
  auto p = a->Pop(0ms);
  ASSERT_EQ(p.result, SubscriberQueue::Wait::Got);
  // Compares addresses: the subscriber holds the very object that was broadcast, not an equal
  // copy.
  EXPECT_EQ(p.envelope.get(), e.get());
  EXPECT_EQ(b->Size(), 0u);
  EXPECT_EQ(s->SubscriberCount(), 1u);
}

TEST(Closing, InterruptsCurrentAndLaterSubscribers) {
  testsupport::DataFolder data;
  auto s = NewAppState(StoresIn(data.Path()));
  auto before = s->Subscribe();
  s->BeginClosing();
  EXPECT_TRUE(s->Closing());
  // The 10 s are only an upper limit. A queue that ignored closing would wait them out and not
  // report Interrupted, and the next line asks the same of a queue subscribed after closing began.
  EXPECT_EQ(before->Pop(10s).result, SubscriberQueue::Wait::Interrupted);
  EXPECT_EQ(s->Subscribe()->Pop(10s).result, SubscriberQueue::Wait::Interrupted);
}

}  // namespace
}  // namespace limpera::session
