// The daemon's TCP listener: a connection proves it acts for the owner with
// the secret, then its endpoint byte chooses the endpoint of the one
// controller; anything else is closed unanswered, silent clients never hold
// up the others, and Stop ends the connections it serves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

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
  // No test waits for ever on a listener that does not answer.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::vector<uint8_t> Handshake(const std::string& token, uint8_t endpoint) {
  std::vector<uint8_t> bytes(token.begin(), token.end());
  bytes.push_back(endpoint);
  return bytes;
}

class TcpListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = zeltosimd::NewToken();
    ASSERT_EQ(token_.size(), zeltosimd::kTokenLength);
    ASSERT_TRUE(listener_.Start(0, token_));
    ASSERT_NE(listener_.port(), 0);
  }
  std::unique_ptr<FrameClient> Connect() {
    int fd = ConnectLoopback(listener_.port());
    return fd < 0 ? nullptr : std::make_unique<FrameClient>(fd);
  }
  // A connection that has sent the secret and its endpoint byte.
  std::unique_ptr<FrameClient> Open(uint8_t endpoint) {
    auto client = Connect();
    if (!client || !client->SendRaw(Handshake(token_, endpoint))) return nullptr;
    return client;
  }

  std::string token_;
  sim::SimulatedScanner scanner_;
  zeltosimd::TcpListener listener_{scanner_};
};

TEST_F(TcpListenerTest, EndpointByteChoosesTheEndpointOfOneController) {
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

TEST_F(TcpListenerTest, WrongSecretOrEndpointIsClosedUnanswered) {
  std::string wrong = token_;
  wrong[17] = wrong[17] == 'a' ? 'b' : 'a';
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"one digit of the secret wrong", Handshake(wrong, 2)},
      {"no secret, a frame at once", std::vector<uint8_t>(zeltosimd::kTokenLength + 1, 9)},
      {"right secret, endpoint 0", Handshake(token_, 0)},
      {"right secret, the VxD endpoint", Handshake(token_, 3)},
      {"right secret, endpoint 0xFF", Handshake(token_, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SendRaw(c.bytes));
    EXPECT_TRUE(client->PeerClosed());
  }
  // The listener serves on after them.
  auto priv = Open(2);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->IoctlRead(7).has_value());
}

TEST_F(TcpListenerTest, SilentAndTricklingClientsDoNotHoldUpOthers) {
  // Ten connections that say nothing, and one that sends half its secret.
  std::vector<std::unique_ptr<FrameClient>> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(Connect());
  auto half = Connect();
  ASSERT_TRUE(half && half->SendRaw(std::vector<uint8_t>(token_.begin(), token_.begin() + 32)));
  // A real client is served while all of them wait: a listener that read
  // them one at a time with their 5 s limit would make it wait 50 s and
  // more, past the client's 10 s receive limit.
  auto priv = Open(2);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->IoctlRead(7).has_value());
  // The trickling one completes byte by byte and is served too.
  for (size_t i = 32; i < token_.size(); ++i) {
    ASSERT_TRUE(half->SendRaw({static_cast<uint8_t>(token_[i])}));
  }
  ASSERT_TRUE(half->SendRaw({2}));
  EXPECT_TRUE(half->IoctlRead(7).has_value());
}

TEST_F(TcpListenerTest, UnfinishedHandshakesAreClosedAtTheirTimeout) {
  listener_.Stop();
  zeltosimd::TcpListener quick(scanner_);
  quick.SetHandshakeTimeout(std::chrono::milliseconds(200));
  ASSERT_TRUE(quick.Start(0, token_));
  int fd = ConnectLoopback(quick.port());
  ASSERT_GE(fd, 0);
  FrameClient silent(fd);
  ASSERT_TRUE(silent.SendRaw({'0', '1'}));
  EXPECT_TRUE(silent.PeerClosed());
}

TEST_F(TcpListenerTest, ManyConnectionsPushOutTheOldestHandshakes) {
  std::vector<std::unique_ptr<FrameClient>> flood;
  for (size_t i = 0; i < zeltosimd::TcpListener::kMaxHandshakes + 8; ++i) flood.push_back(Connect());
  // The first ones were pushed out to make room; a new client still gets in.
  EXPECT_TRUE(flood.front()->PeerClosed());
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

TEST(TokenFile, IsOwnerOnlyAndHoldsTheSecret) {
  char dir[] = "/tmp/zelto-token-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/" + zeltosimd::kTokenFileName;
  // A planted link where the file goes is replaced, never followed.
  const std::string target = std::string(dir) + "/target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  const mode_t old = ::umask(0);
  std::string error;
  const std::string token = zeltosimd::NewToken();
  EXPECT_TRUE(zeltosimd::WriteTokenFile(dir, token, &error)) << error;
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string text;
  std::getline(std::ifstream(path), text);
  EXPECT_EQ(text, token);
  std::string kept;
  std::getline(std::ifstream(target), kept);
  EXPECT_EQ(kept, "keep");
  EXPECT_NE(zeltosimd::NewToken(), token);
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
