#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace limpera::platform {
namespace {

TEST(FillRandom, FillsEveryByteAndNeverRepeats) {
  // Sizes around the system's single-call limits and the empty case.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{300}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    std::vector<std::byte> a(size, std::byte{0}), b(size, std::byte{0});
    ASSERT_TRUE(FillRandom(a));
    ASSERT_TRUE(FillRandom(b));
    if (size < 32) continue;
    EXPECT_NE(a, b);
    // A tail left unfilled would stay zero: with 32 random bytes, the last
    // 16 all zero happens once in 2^128.
    const std::vector<std::byte> zeros(16, std::byte{0});
    EXPECT_FALSE(std::equal(a.end() - 16, a.end(), zeros.begin()));
    // Every byte value shows up in a large draw.
    if (size >= 70000) {
      std::set<std::byte> seen(a.begin(), a.end());
      EXPECT_EQ(seen.size(), 256u);
    }
  }
}

}  // namespace
}  // namespace limpera::platform
