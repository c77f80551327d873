// The daemon's TCP listener: the first byte chooses the endpoint, both reach
// the one controller, anything else is dropped unanswered, and Stop ends the
// connections it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/frame_client.h"
#include "tools/zelto-simd/tcp_listener.h"

namespace {

using simtest::FrameClient;

int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class TcpListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Start(0));
    ASSERT_NE(listener_.port(), 0);
  }
  // A connection that has sent its endpoint byte.
  std::unique_ptr<FrameClient> Open(uint8_t endpoint) {
    int fd = ConnectLoopback(listener_.port());
    if (fd < 0) return nullptr;
    auto client = std::make_unique<FrameClient>(fd);
    if (!client->SendRaw({endpoint})) return nullptr;
    return client;
  }

  sim::SimulatedScanner scanner_;
  zeltosimd::TcpListener listener_{scanner_};
};

TEST_F(TcpListenerTest, FirstByteChoosesTheEndpointOfOneController) {
  auto priv = Open(2);
  auto sti = Open(1);
  ASSERT_TRUE(priv && sti);

  ASSERT_TRUE(priv->IoctlWrite(7, 0x5A));
  EXPECT_EQ(priv->IoctlRead(7), 0x5A);
  // The private codes mean nothing to the still-image driver, and its ports
  // refuse before the wake-up sequence.
  auto refused = sti->Ioctl(0x8001, FrameClient::Words({7}));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_FALSE(sti->PortRead(0x84).has_value());
  ASSERT_TRUE(sti->Wake());
  EXPECT_EQ(sti->ReadRegister(7), 0x5A);
}

TEST_F(TcpListenerTest, OtherFirstBytesAreDroppedUnanswered) {
  for (uint8_t endpoint : {uint8_t{0}, uint8_t{3}, uint8_t{0xFF}}) {
    auto client = Open(endpoint);
    ASSERT_TRUE(client) << int{endpoint};
    EXPECT_TRUE(client->PeerClosed()) << int{endpoint};
  }
  // The listener serves on after them.
  auto priv = Open(2);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->IoctlRead(7).has_value());
}

TEST_F(TcpListenerTest, StopEndsServedConnectionsAndTheListener) {
  auto priv = Open(2);
  ASSERT_TRUE(priv && priv->IoctlRead(7).has_value());
  const uint16_t port = listener_.port();
  listener_.Stop();
  EXPECT_TRUE(priv->PeerClosed());
  EXPECT_LT(ConnectLoopback(port), 0);
}

}  // namespace
