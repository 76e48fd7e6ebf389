#include "platform/socket.h"

#include <gtest/gtest.h>

#include "platform/socket_system.h"

namespace limpera::platform {
namespace {

// A listener on 127.0.0.1 with a port the system picks.
class LoopbackListener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sock = OpenSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(sock) << LastSocketErrorText();
    sock_ = sock;
    PrepareExclusiveListener(*sock_);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(*sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << LastSocketErrorText();
    ASSERT_EQ(::listen(*sock_, 4), 0) << LastSocketErrorText();
  }
  void TearDown() override {
    if (sock_) CloseSocket(*sock_);
  }
  std::optional<SocketHandle> sock_;
};

TEST_F(LoopbackListener, ItsAddressIsTheOneBound) {
  auto local = LocalAddress(*sock_);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip, "127.0.0.1");
  EXPECT_GT(local->port, 0);
  // A listener has no other end.
  EXPECT_FALSE(PeerAddress(*sock_));
}

// The reason names the step that failed; once the port is free again no
// step fails, and the reason says only that the address was not available.
TEST_F(LoopbackListener, ListenFailureReasonNamesTheStep) {
  auto local = LocalAddress(*sock_);
  ASSERT_TRUE(local);
  const std::string taken = ListenFailureReason("127.0.0.1", local->port);
  EXPECT_TRUE(taken.starts_with("bind: ")) << taken;
  EXPECT_GT(taken.size(), 6u) << "the system's reason follows";
  CloseSocket(*sock_);
  sock_.reset();
  EXPECT_EQ(ListenFailureReason("127.0.0.1", local->port), "endereço indisponível");
}

}  // namespace
}  // namespace limpera::platform
