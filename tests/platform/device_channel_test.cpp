// The device channel client against a fake driver on the other end of a
// socketpair: exact request frames, how replies land in the caller's
// buffers, and every way the peer can misbehave.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/posix/device_directory.h"
#include "platform/test_seams.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Emits the low byte first whatever the host's byte order, since the shifts work on the value and
// not on memory: 0x9000 becomes 00 90 00 00.
void AppendU32(Bytes& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The leading size word counts what follows it and not itself: 1 byte of op, 4 of code and 4 of
// capacity make the 9, then the payload. With a 4-byte payload the size is 13 and 17 bytes go over
// the socket. The tests below expect op 1 for control, 2 for read, 3 for write and 4 for flush.
Bytes RequestFrame(uint8_t op, uint32_t code, uint32_t capacity, const Bytes& payload) {
  Bytes frame;
  AppendU32(frame, 9 + static_cast<uint32_t>(payload.size()));
  frame.push_back(op);
  AppendU32(frame, code);
  AppendU32(frame, capacity);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Only the length of the back part is sent; the output is whatever remains of the frame. With 2
// bytes back and 3 of output the size is 14, so the output length is 14 - 9 - 2 = 3.
Bytes ReplyFrame(bool ok, uint32_t error, const Bytes& back, const Bytes& output) {
  Bytes frame;
  AppendU32(frame, 9 + static_cast<uint32_t>(back.size() + output.size()));
  frame.push_back(ok ? 1 : 0);
  AppendU32(frame, error);
  AppendU32(frame, static_cast<uint32_t>(back.size()));
  frame.insert(frame.end(), back.begin(), back.end());
  frame.insert(frame.end(), output.begin(), output.end());
  return frame;
}

// The driver's end of a channel. Replies are queued before the call, since
// the socket buffers hold them; the request is read back after it.
class FakePeer : public ::testing::Test {
 protected:
  // Two tests also call this by hand to get a fresh pair for each case. It resets the reply
  // timeout, so a test that needs another value must set it after this has run.
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    client_ = ends[0];
    peer_ = ends[1];
    platform::test::SetDeviceReplyTimeout(0);
  }
  // The descriptor fields keep their old numbers after the close, so a test that calls this itself
  // must follow it with SetUp before the fixture's own teardown runs.
  void TearDown() override {
    platform::test::SetDeviceReplyTimeout(0);
    if (client_ >= 0) close(client_);
    if (peer_ >= 0) close(peer_);
  }

  // The handle is the client's descriptor number itself, which is why a plain socketpair end can
  // stand in for an opened device.
  platform::Handle device() const { return static_cast<platform::Handle>(client_); }

  // The peer end is a blocking socket and nobody reads while this runs, so the bytes must fit in
  // the socket buffer. The assertion leaves only this helper on failure, not the test that called
  // it.
  void Queue(const Bytes& bytes) const {
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Everything the client has sent so far.
  Bytes Received() const {
    Bytes all;
    uint8_t chunk[4096];
    for (;;) {
      // Without MSG_DONTWAIT the loop would block once the queue is empty, because the client end
      // is still open. The bytes are consumed, so a second call returns only what was sent since
      // the first.
      ssize_t got = recv(peer_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) break;
      all.insert(all.end(), chunk, chunk + got);
    }
    return all;
  }

  void ClosePeer() {
    close(peer_);
    // Keeps TearDown from closing the same number a second time.
    peer_ = -1;
  }

  int client_ = -1;
  int peer_ = -1;
};

TEST_F(FakePeer, ControlSendsInputAndCopiesBackAndOutput) {
  Queue(ReplyFrame(true, 0, {0x91, 0x92}, {0xA1, 0xA2, 0xA3}));
  uint8_t input[4] = {1, 2, 3, 4};
  uint8_t output[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // A value no reply here could produce, so the 3 checked below must have been stored by the call.
  // The 0xEE fill does the same for the output: its fourth byte shows that nothing past the 3
  // replied bytes is touched.
  uint32_t returned = 77;
  ASSERT_TRUE(platform::DeviceControl(device(), 0x9000, input, 4, output, 4, &returned));
  EXPECT_EQ(Received(), RequestFrame(1, 0x9000, 4, {1, 2, 3, 4}));
  EXPECT_EQ(Bytes(input, input + 4), (Bytes{0x91, 0x92, 3, 4}));
  EXPECT_EQ(Bytes(output, output + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xEE}));
  EXPECT_EQ(returned, 3u);
}

// The private bulk read's data comes back in the input buffer: a driver that
// fills less than the whole buffer fails the call (its stale tail would be
// taken for data), with the stream still in step. Other codes hand back as
// much as they like.
TEST_F(FakePeer, PrivateBulkReadFilledShortFails) {
  // The data buffer is 4 bytes long in each case, so under 0x8004 only a back part of 4 passes,
  // while 0x8001 succeeds with 2.
  const struct {
    uint32_t code;
    Bytes back;
    bool ok;
  } cases[] = {
      {0x8004, {9, 9, 9, 9}, true},
      {0x8004, {9, 9}, false},
      {0x8004, {}, false},
      {0x8001, {9, 9}, true},
  };
  for (const auto& c : cases) {
    // The driver reports success in every case, so a failed call can only come from the client's
    // own check of the back length.
    Queue(ReplyFrame(true, 0, c.back, {4, 0, 0, 0}));
    // Answers the follow-up call in the same round. If the first reply were left partly unread,
    // that call would take its leftovers for a frame and 0x5A would not arrive.
    Queue(ReplyFrame(true, 0, {}, {0x5A}));
    uint8_t data[4] = {1, 2, 3, 4};
    uint8_t output[4] = {};
    uint32_t returned = 77;
    platform::SetLastError(0);
    EXPECT_EQ(platform::DeviceControl(device(), c.code, data, 4, output, 4, &returned), c.ok) << c.back.size();
    if (!c.ok) {
      EXPECT_EQ(platform::LastError(), platform::kErrorGenFailure);
      EXPECT_EQ(returned, 0u);
    }
    uint8_t next = 0;
    ASSERT_TRUE(platform::DeviceControl(device(), 0x8001, nullptr, 0, &next, 1, &returned));
    EXPECT_EQ(next, 0x5A);
    Received();
  }
}

// Back is cut from 6 bytes to 2 and output from 4 to 2, and the call still succeeds. The returned
// count is what was stored, 2, not the 4 the driver sent.
TEST_F(FakePeer, ReplyLargerThanTheBuffersIsCutAndTheStreamStaysInStep) {
  Queue(ReplyFrame(true, 0, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10}));
  Queue(ReplyFrame(true, 0, {}, {0x55}));
  uint8_t input[2] = {0, 0};
  // One byte longer than the capacity of 2 passed to the call, so the third element shows whether
  // the copy ran past the limit.
  uint8_t output[3] = {0, 0, 0};
  uint8_t guard = 0xCC;
  uint32_t returned = 0;
  ASSERT_TRUE(platform::DeviceControl(device(), 0x8001, input, 2, output, 2, &returned));
  EXPECT_EQ(Bytes(input, input + 2), (Bytes{1, 2}));
  EXPECT_EQ(Bytes(output, output + 3), (Bytes{7, 8, 0}));
  EXPECT_EQ(returned, 2u);
  EXPECT_EQ(guard, 0xCC);
  // The dropped tail of the first reply must not be read as the second one.
  uint8_t word[4] = {};
  ASSERT_TRUE(platform::DeviceControl(device(), 0x8001, nullptr, 0, word, 4, &returned));
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(word[0], 0x55);
}

TEST_F(FakePeer, ReadWriteAndFlushFrames) {
  Queue(ReplyFrame(true, 0, {}, {5, 6, 7}));
  Queue(ReplyFrame(true, 0, {}, {}));
  Queue(ReplyFrame(true, 0, {}, {}));
  uint8_t buffer[8] = {};
  uint32_t count = 0;
  ASSERT_TRUE(platform::ReadDevice(device(), buffer, 8, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{5, 6, 7}));
  const uint8_t data[5] = {10, 11, 12, 13, 14};
  ASSERT_TRUE(platform::WriteDevice(device(), data, 5, &count));
  // The reply to a write has no output, so this 5 comes from the length of the request and not
  // from the driver.
  EXPECT_EQ(count, 5u);
  ASSERT_TRUE(platform::FlushDevice(device()));

  // A stream socket keeps no boundaries between sends, so the three requests are compared as one
  // run of bytes. Only the read sends a capacity; write and flush leave both code and capacity at
  // 0.
  Bytes expected = RequestFrame(2, 0, 8, {});
  Bytes write = RequestFrame(3, 0, 0, {10, 11, 12, 13, 14});
  Bytes flush = RequestFrame(4, 0, 0, {});
  expected.insert(expected.end(), write.begin(), write.end());
  expected.insert(expected.end(), flush.begin(), flush.end());
  EXPECT_EQ(Received(), expected);
}

// The block holds a pointer, which means nothing at the other end of a socket. The payload
// therefore carries three words and then the byte pointed to, 13 bytes in all, giving a size word
// of 22.
TEST_F(FakePeer, StillImageRegisterWriteFlattensTheBlock) {
  Queue(ReplyFrame(true, 0, {}, {}));
  uint8_t value = 0x5A;
  platform::IoBlock block{0x85, 1, &value, 0, 0};
  uint32_t returned = 9;
  ASSERT_TRUE(platform::StillImageRegisters(device(), platform::kIoctlWriteRegisters, &block, &value, 1,
                                            &returned));
  Bytes payload;
  AppendU32(payload, 0x85);
  AppendU32(payload, 1);
  AppendU32(payload, 0);
  payload.push_back(0x5A);
  EXPECT_EQ(Received(), RequestFrame(1, 0x80002010, 1, payload));
  EXPECT_EQ(value, 0x5A);
}

// A read sends the same three words but no data byte, so the payload is 12 bytes. The wanted
// length travels as the capacity, 1, and the register value comes back as ordinary output.
TEST_F(FakePeer, StillImageRegisterReadAsksForTheLengthAndFillsTheOutput) {
  Queue(ReplyFrame(true, 0, {}, {0x3C}));
  uint8_t value = 0;
  platform::IoBlock block{0x84, 1, &value, 0, 0};
  uint32_t returned = 0;
  ASSERT_TRUE(platform::StillImageRegisters(device(), platform::kIoctlReadRegisters, &block, &value, 1,
                                            &returned));
  Bytes payload;
  AppendU32(payload, 0x84);
  AppendU32(payload, 1);
  AppendU32(payload, 0);
  EXPECT_EQ(Received(), RequestFrame(1, 0x8000200C, 1, payload));
  EXPECT_EQ(value, 0x3C);
  EXPECT_EQ(returned, 1u);
}

TEST_F(FakePeer, DriverFailureCarriesItsErrorAndLeavesBuffersAlone) {
  // The failed reply still carries a byte for each buffer, so the checks on input and output prove
  // that the client discards them instead of merely having nothing to copy.
  Queue(ReplyFrame(false, platform::kErrorGenFailure, {0x11}, {0x22}));
  Queue(ReplyFrame(false, 0, {}, {}));
  uint8_t input[1] = {0x01};
  uint8_t output[1] = {0x02};
  uint32_t returned = 5;
  EXPECT_FALSE(platform::DeviceControl(device(), 0x8002, input, 1, output, 1, &returned));
  EXPECT_EQ(platform::LastError(), platform::kErrorGenFailure);
  EXPECT_EQ(input[0], 0x01);
  EXPECT_EQ(output[0], 0x02);
  EXPECT_EQ(returned, 0u);
  // A failure the driver reports with code 0 still fails, with 0 as the error.
  platform::SetLastError(1234);
  // The last error was set to 1234 first, so the 0 below was stored by this call. Callers have to
  // judge failure by the return value, as the error code alone can read as no error.
  EXPECT_FALSE(platform::FlushDevice(device()));
  EXPECT_EQ(platform::LastError(), 0u);
}

// SIGPIPE's default action would end the whole test process, so reaching the checks after the
// write is itself part of the proof. Both calls also pass null for the count, which is allowed.
TEST_F(FakePeer, ClosedPeerFailsWithoutSigpipe) {
  ClosePeer();
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_FALSE(platform::WriteDevice(device(), data, 3, nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorDeviceNotConnected);
  uint8_t byte = 0;
  EXPECT_FALSE(platform::ReadDevice(device(), &byte, 1, nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorDeviceNotConnected);
}

TEST_F(FakePeer, PeerClosingMidReplyFails) {
  Bytes reply = ReplyFrame(true, 0, {}, {1, 2, 3, 4, 5, 6});
  // The size word still announces 15 bytes after it, but only 12 of them remain: the frame shrinks
  // from 19 bytes to 16.
  reply.resize(reply.size() - 3);
  Queue(reply);
  ClosePeer();
  uint8_t buffer[6] = {};
  EXPECT_FALSE(platform::ReadDevice(device(), buffer, 6, nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorDeviceNotConnected);
}

// Each of these breaks the reply framing; the call fails and the connection
// is dropped, so a later call cannot take stray bytes for a reply.
TEST_F(FakePeer, MalformedRepliesDropTheConnection) {
  struct Case {
    const char* what;
    Bytes reply;
  };
  // Builds a header whose fields may contradict each other, which ReplyFrame cannot do because it
  // derives the size from its parts.
  auto header = [](uint32_t size, uint8_t ok, uint32_t backLength) {
    Bytes frame;
    AppendU32(frame, size);
    frame.push_back(ok);
    AppendU32(frame, 0);
    AppendU32(frame, backLength);
    return frame;
  };
  // Valid sizes run from 9, the bare header, to 9 plus 64 MiB. A size of 10 leaves one byte after
  // the header, so a back length of 2 cannot fit; the last entry is one byte over the upper limit.
  const Case cases[] = {
      {"size below the reply header", header(8, 1, 0)},
      {"ok neither 0 nor 1", header(9, 2, 0)},
      {"back longer than the frame", header(10, 1, 2)},
      {"oversized frame", header(0x7FFFFFF0u, 1, 0)},
      {"just above the size limit", header(9 + (64u << 20) + 1, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The client drops the connection on each bad reply, so every case needs its own socketpair.
    TearDown();
    SetUp();
    Queue(c.reply);
    // A well-formed reply waits behind the bad one. If the client kept the connection and found
    // its place again, the second flush would succeed instead of failing as not connected.
    Queue(ReplyFrame(true, 0, {}, {}));
    EXPECT_FALSE(platform::FlushDevice(device()));
    EXPECT_EQ(platform::LastError(), platform::kErrorDeviceNotConnected);
    EXPECT_FALSE(platform::FlushDevice(device()));
    EXPECT_EQ(platform::LastError(), platform::kErrorDeviceNotConnected);
  }
}

TEST_F(FakePeer, LargestAcceptedReplyArrivesWhole) {
  // 67,108,864 bytes of output. With the 9 header bytes this is exactly the largest size accepted;
  // MalformedRepliesDropTheConnection covers one byte more.
  constexpr uint32_t length = 64u << 20;
  // The reply is far larger than the socket buffers, so queueing it up front as the other tests do
  // would block before ReadDevice ever ran.
  std::thread driver([this] {
    Bytes reply = ReplyFrame(true, 0, {}, {});
    // ReplyFrame was given no output and wrote a size of 9, so the four size bytes are replaced,
    // low byte first, to count the body appended below.
    reply[0] = static_cast<uint8_t>(9 + length);
    reply[1] = static_cast<uint8_t>((9 + length) >> 8);
    reply[2] = static_cast<uint8_t>((9 + length) >> 16);
    reply[3] = static_cast<uint8_t>((9 + length) >> 24);
    Bytes body(length, 0x6B);
    reply.insert(reply.end(), body.begin(), body.end());
    std::size_t sent = 0;
    // One send may take only part of the data, so the loop goes on from the offset reached.
    while (sent < reply.size()) {
      ssize_t n = send(peer_, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<uint8_t> buffer(length);
  uint32_t count = 0;
  // Not an ASSERT, which would return before the join; destroying a thread that is still joinable
  // ends the process.
  EXPECT_TRUE(platform::ReadDevice(device(), buffer.data(), length, &count));
  driver.join();
  EXPECT_EQ(count, length);
  EXPECT_EQ(buffer.front(), 0x6B);
  EXPECT_EQ(buffer.back(), 0x6B);
}

TEST_F(FakePeer, SilentPeerTimesOutAndTheLateReplyIsNotTaken) {
  platform::test::SetDeviceReplyTimeout(50);
  uint8_t byte = 0;
  EXPECT_FALSE(platform::ReadDevice(device(), &byte, 1, nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorSemTimeout);
  // The connection is shut down, so the late reply may not even be sent.
  Bytes late = ReplyFrame(true, 0, {}, {0x42});
  (void)send(peer_, late.data(), late.size(), MSG_NOSIGNAL);
  // The second read fails as not connected, not as another timeout, and the byte staying 0 shows
  // that the late 0x42 was not handed over as its answer.
  EXPECT_FALSE(platform::ReadDevice(device(), &byte, 1, nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorDeviceNotConnected);
  EXPECT_EQ(byte, 0);
}

TEST_F(FakePeer, SizeBelowTheHeaderFailsWithoutWaitingForMore) {
  // Only the size word arrives, and the peer stays connected: waiting for
  // the rest of a header that a size of 3 cannot have would last the whole
  // reply timeout and end as a timeout.
  platform::test::SetDeviceReplyTimeout(2000);
  // All below the 9 bytes a header needs, so the size word alone is enough to refuse the reply.
  for (uint32_t size : {0u, 3u, 8u}) {
    SCOPED_TRACE(size);
    TearDown();
    SetUp();
    // Has to be repeated here because SetUp has just reset the timeout.
    platform::test::SetDeviceReplyTimeout(2000);
    Bytes word;
    AppendU32(word, size);
    Queue(word);
    EXPECT_FALSE(platform::FlushDevice(device()));
    EXPECT_EQ(platform::LastError(), platform::kErrorDeviceNotConnected);
  }
}

TEST_F(FakePeer, TrickledReplyIsBoundAsAWholeFrame) {
  // Each byte comes well within the timeout, the frame as a whole does not.
  platform::test::SetDeviceReplyTimeout(300);
  // 4 + 9 + 24 = 37 bytes, one every 40 ms, take about 1.5 seconds against a limit of 300 ms. A
  // timeout restarted at each byte would never expire.
  const Bytes reply = ReplyFrame(true, 0, {}, Bytes(24, 0x33));
  // The thread works on its own copies of the descriptor and the reply, so it shares no fixture
  // state with the test body.
  const int peer = peer_;
  std::thread driver([peer, reply] {
    for (uint8_t byte : reply) {
      if (send(peer, &byte, 1, MSG_NOSIGNAL) != 1) return;
      // With no descriptors to watch, poll is simply a 40 ms sleep.
      poll(nullptr, 0, 40);
    }
  });
  Bytes buffer(24);
  uint32_t count = 0;
  EXPECT_FALSE(platform::ReadDevice(device(), buffer.data(), 24, &count));
  EXPECT_EQ(platform::LastError(), platform::kErrorSemTimeout);
  EXPECT_EQ(count, 0u);
  // Shutdown makes the next send fail while the descriptor number stays taken. Closing it here
  // would free the number while the thread may still use it.
  shutdown(peer, SHUT_RDWR);  // ends the trickle
  driver.join();
}

TEST_F(FakePeer, PeerThatNeverReadsTimesOutTheWrite) {
  platform::test::SetDeviceReplyTimeout(50);
  // 16 MiB is more than the socket buffers hold, so with nobody reading the client stalls while
  // still sending. The timeout must cover that phase too, not just the wait for a reply.
  std::vector<uint8_t> data(16u << 20, 0x11);
  EXPECT_FALSE(platform::WriteDevice(device(), data.data(), static_cast<uint32_t>(data.size()), nullptr));
  EXPECT_EQ(platform::LastError(), platform::kErrorSemTimeout);
}

TEST(DeviceHandle, HandlesThatAreNotSocketsFailAsInvalid) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // Yields a number that was valid a moment ago and now belongs to no open descriptor. Nothing may
  // open a descriptor between here and the loop, or the number could be reused.
  int closedFd = dup(pipeEnds[0]);
  close(closedFd);
  // The last entry does not fit in an int: its low 32 bits are all zero, so narrowing it without a
  // range check would address descriptor 0. The pipe's write end is open and would accept a plain
  // write, but it is not a socket.
  const platform::Handle handles[] = {platform::kInvalidHandle, static_cast<platform::Handle>(pipeEnds[1]),
                                      static_cast<platform::Handle>(closedFd),
                                      static_cast<platform::Handle>(1) << 40};
  for (platform::Handle handle : handles) {
    SCOPED_TRACE(handle);
    uint8_t byte = 0;
    EXPECT_FALSE(platform::WriteDevice(handle, &byte, 1, nullptr));
    EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
    EXPECT_FALSE(platform::DeviceControl(handle, 0x8001, &byte, 1, &byte, 1, nullptr));
    EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  }
  // Nothing was written into the pipe.
  pollfd entry{pipeEnds[0], POLLIN, 0};
  // A zero timeout only looks at the present state. The check has to come before the write end is
  // closed, since a hang-up would also make poll report the entry.
  EXPECT_EQ(poll(&entry, 1, 0), 0);
  EXPECT_FALSE(platform::CloseDevice(platform::kInvalidHandle));
  EXPECT_EQ(platform::LastError(), platform::kErrorInvalidHandle);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

// A listening socket in a private device directory.
class DeviceDirectory : public ::testing::Test {
 protected:
  // The socket is non-blocking so that accept returns at once when no client has connected. The
  // address is zeroed first and strncpy stops one byte short, so the path always ends in a zero.
  int Listen(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir_.path() + "/" + name;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
  }
  TempDir dir_;
  // Must stay declared after dir_: members are initialized in declaration order and this one takes
  // its value from the directory's path.
  ScopedEnv env_{"ZELTO_DEVICE_DIR", dir_.path().c_str()};
};

TEST_F(DeviceDirectory, OpensTheNamedSocket) {
  int listener = Listen("Zeltop.vxd");
  platform::Handle device = platform::OpenDevicePath("\\\\.\\Zeltop.vxd", 0, 0, 0, 0x04000000);
  ASSERT_NE(device, platform::kInvalidHandle);
  int fd = static_cast<int>(device);
  // The descriptor must not be inherited by programs the process later starts.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  Bytes reply = ReplyFrame(true, 0, {}, {});
  ASSERT_EQ(send(served, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
  EXPECT_TRUE(platform::FlushDevice(device));
  EXPECT_TRUE(platform::CloseDevice(device));
  close(served);
  close(listener);
}

TEST_F(DeviceDirectory, ServerThatStopsAcceptingCannotHangTheOpen) {
  int listener = Listen("ZeltoIoctl");
  // A second listen on the same socket changes its backlog, here from 4 to 0. Some connections may
  // still be queued, so the loop below opens until one fails, with 64 as its bound.
  ASSERT_EQ(listen(listener, 0), 0);
  platform::test::SetDeviceReplyTimeout(100);
  std::vector<platform::Handle> opened;
  platform::Handle device = 0;
  // Fill the backlog; the open after that must give up, not block.
  for (int i = 0; i < 64; ++i) {
    device = platform::OpenDevicePath("\\\\.\\ZeltoIoctl", 0, 0, 0, 0);
    if (device == platform::kInvalidHandle) break;
    opened.push_back(device);
  }
  // This fixture has no teardown that resets the timeout, unlike FakePeer, so a value left here
  // would carry over into later tests.
  platform::test::SetDeviceReplyTimeout(0);
  EXPECT_EQ(device, platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::kErrorSemTimeout);
  for (platform::Handle handle : opened) platform::CloseDevice(handle);
  close(listener);
}

// The directory itself exists and is empty, so the error concerns the name and not the directory.
TEST_F(DeviceDirectory, MissingDeviceIsFileNotFound) {
  EXPECT_EQ(platform::OpenDevicePath("\\\\.\\ZeltoSTI", 0, 0, 0, 0), platform::kInvalidHandle);
  EXPECT_EQ(platform::LastError(), platform::kErrorFileNotFound);
}

TEST_F(DeviceDirectory, PathsThatAreNotPlainNamesAreRefused) {
  // A socket one level up, which "..", "/" or an absolute path could reach.
  TempDir outside;
  // The device directory is one level below the listening socket, so \\.\../target would reach a
  // live server if the name were used as it stands.
  std::string inner = outside.path() + "/dev";
  ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
  ScopedEnv env("ZELTO_DEVICE_DIR", inner.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = outside.path() + "/target";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  const std::string names[] = {"\\\\.\\../target", "\\\\.\\..\\target", "\\\\.\\..", "\\\\.\\",
                               "\\\\.\\" + path, "\\\\.\\.target", "\\\\.\\a b", "target",
                               "\\\\?\\target", "\\\\.\\" + std::string(100, 'a')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::OpenDevicePath(name.c_str(), 0, 0, 0, 0), platform::kInvalidHandle);
  }
  EXPECT_EQ(platform::OpenDevicePath(nullptr, 0, 0, 0, 0), platform::kInvalidHandle);
  // The listener does not block, so a negative result means no connection is waiting: none of the
  // names got through to the socket outside.
  EXPECT_LT(accept(fd, nullptr, nullptr), 0);
  close(fd);
}

TEST(DeviceDirectoryRule, FallsBackToTheRuntimeDirectoryThenTmp) {
  ScopedEnv device("ZELTO_DEVICE_DIR", nullptr);
  {
    // Limited to the inner block, so that the checks after it run without this value and reach the
    // /tmp fallback.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(platform::posix::DeviceDirectory(), "/run/user/4242/zelto");
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  // The user id in the name gives each user a separate directory under the shared /tmp.
  EXPECT_EQ(platform::posix::DeviceDirectory(), "/tmp/zelto-" + std::to_string(getuid()));
  ScopedEnv empty("ZELTO_DEVICE_DIR", "");
  EXPECT_EQ(platform::posix::DeviceDirectory(), "/tmp/zelto-" + std::to_string(getuid()));
}

}  // namespace
