// The device channel as the simulated scanner parses it: arbitrary request
// bytes sent to one of its driver endpoints (the first input byte picks
// which), the replies drained until the server ends the connection. The
// server must answer or drop, never crash, and every reply it sends must be
// a well-formed frame.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sim/simulated_scanner.h"

namespace {

uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Checks that `stream` is a run of whole reply frames (the last may be cut
// short only if the connection was dropped mid-reply, which the server
// never does: it writes each reply whole or not at all).
void CheckReplies(const std::vector<uint8_t>& stream) {
  size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < 13) std::abort();
    uint32_t size = U32(&stream[at]);
    uint8_t ok = stream[at + 4];
    uint32_t backLength = U32(&stream[at + 9]);
    if (size < 9 || ok > 1 || backLength > size - 9 || stream.size() - at - 4 < size) std::abort();
    at += 4 + size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const sim::EndpointKind kinds[] = {sim::EndpointKind::StillImage, sim::EndpointKind::PrivateIoctl,
                                            sim::EndpointKind::Vxd};
  // One scanner for the whole run (building one takes milliseconds); every
  // input gets a connection, and so a frame parser, of its own. Set
  // ZELTO_FUZZ_FRESH_SCANNER=1 to give each input a new scanner when
  // reproducing a finding.
  static const bool fresh = std::getenv("ZELTO_FUZZ_FRESH_SCANNER") != nullptr;
  static sim::SimulatedScanner* shared = nullptr;
  if (shared == nullptr || fresh) {
    delete shared;
    shared = new sim::SimulatedScanner();
    // Keep the trace small: a long run must not grow it without end.
    shared->trace().SetLimit(4096);
  }
  sim::SimulatedScanner& scanner = *shared;
  scanner.trace().Clear();
  scanner.faults().Clear();
  int fd = scanner.Connect(kinds[data[0] % 3]);
  if (fd < 0) return 0;
  const uint8_t* request = data + 1;
  size_t left = size - 1;
  bool writeOpen = true;
  std::vector<uint8_t> replies;
  uint8_t chunk[65536];
  for (;;) {
    if (writeOpen && left == 0) {
      shutdown(fd, SHUT_WR);
      writeOpen = false;
    }
    pollfd entry{fd, static_cast<short>(POLLIN | (writeOpen ? POLLOUT : 0)), 0};
    const int ready = poll(&entry, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (ready <= 0) {  // the server hangs
      std::fprintf(stderr, "no answer for 10 s; %zu reply bytes so far, %zu request bytes unsent\n%s\n",
                   replies.size(), left, scanner.trace().Dump().c_str());
      if (std::getenv("ZELTO_FUZZ_PAUSE_ON_HANG")) pause();
      std::abort();
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0 && replies.size() < (64u << 20)) replies.insert(replies.end(), chunk, chunk + n);
    }
    if (writeOpen && (entry.revents & POLLOUT)) {
      ssize_t n = send(fd, request, left, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        request += n;
        left -= static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writeOpen = false;  // the server dropped the connection
      }
    }
  }
  close(fd);
  // Join the connection's serving thread before returning, so that nothing
  // of this input is still alive when the next one starts (or when the leak
  // check looks).
  scanner.Stop();
  CheckReplies(replies);
  return 0;
}
