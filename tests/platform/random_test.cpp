#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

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

// Names built from it must be lower-case hexadecimal of the asked length,
// and differ from one call to the next.
TEST(RandomHex, GivesTwoDigitsPerByteAndNewTextEachTime) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{6}, std::size_t{64}}) {
    SCOPED_TRACE(bytes);
    auto a = RandomHex(bytes);
    auto b = RandomHex(bytes);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->size(), 2 * bytes);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    if (bytes >= 6) {
      EXPECT_NE(*a, *b);
    }
  }
  // Over many draws every digit appears.
  std::set<char> digits;
  for (int i = 0; i < 64; ++i) {
    auto h = RandomHex(8);
    ASSERT_TRUE(h);
    digits.insert(h->begin(), h->end());
  }
  EXPECT_EQ(digits.size(), 16u);
}

}  // namespace
}  // namespace limpera::platform
