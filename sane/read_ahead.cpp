/*
 * Reads scan lines on a background thread and passes them on through a socket pair, whose buffer
 * lets scanning continue while the reader is briefly slow. Start keeps one end in fd_ and gives
 * the other to Run, which reads chunks from the session, converts them and sends them. End of
 * stream alone doesn't tell success from failure; failed_ and error_ do. The session must outlive
 * the thread, which uses it until Stop has joined it.
 */
#include "sane/read_ahead.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sane/debug.h"

namespace zelto_sane {

bool ReadAhead::Start(host::Session* session, const host::ScanGeometry& geometry,
                      std::string* error) {
  // Ends an earlier run first; assigning to thread_ while it is still joinable would terminate the
  // process.
  Stop();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = std::string("cannot create the read-ahead socket: ") + std::strerror(errno);
    return false;
  }
  int size = kBufferBytes;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  socklen_t length = sizeof bufferBytes_;
  if (::getsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bufferBytes_, &length) != 0) bufferBytes_ = 0;
  stop_ = false;
  failed_ = false;
  error_.clear();
  fd_ = pair[0];
  try {
    thread_ = std::thread(&ReadAhead::Run, this, session, geometry, pair[1]);
  } catch (const std::exception&) {
    ::close(pair[0]);
    ::close(pair[1]);
    fd_ = -1;
    *error = "cannot start the read-ahead thread";
    return false;
  }
  DBG(4, "read-ahead started, socket buffer %d bytes, chunks of %zu bytes", bufferBytes_,
      kChunkBytes);
  return true;
}

void ReadAhead::Stop() {
  if (fd_ < 0) return;
  stop_ = true;
  // A thread blocked writing gets EPIPE at once.
  ::shutdown(fd_, SHUT_RDWR);
  // The join lasts as long as a ReadLines call in progress, since shutdown wakes only a blocked
  // send.
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
}

std::string ReadAhead::Error() const { return error_; }

void ReadAhead::Run(host::Session* session, host::ScanGeometry g, int out) {
  // A chunk holds at least one line, even when a line is longer than kChunkBytes. With 32 lines to
  // a chunk, a 100-line scan goes out as 32, 32, 32 and 4.
  const uint32_t chunk =
      std::max<uint32_t>(1, static_cast<uint32_t>(kChunkBytes / std::max<uint32_t>(1, g.bytesPerLine)));
  std::vector<uint8_t> buffer(size_t{g.bytesPerLine} * std::min(chunk, std::max<uint32_t>(1, g.lines)));
  uint32_t done = 0;
  while (done < g.lines && !stop_) {
    const uint32_t n = std::min(chunk, g.lines - done);
    std::string error;
    if (!session->ReadLines(buffer.data(), n, &error)) {
      error_ = error;
      failed_ = true;
      break;
    }
    host::ToStandardLines(g, true, buffer.data(), n, buffer.data());
    const size_t bytes = size_t{g.bytesPerLine} * n;
    size_t sent = 0;
    while (sent < bytes && !stop_) {
      const ssize_t w = ::send(out, buffer.data() + sent, bytes - sent, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        stop_ = true;  // the frontend's end is gone: the scan was stopped
        break;
      }
      sent += static_cast<size_t>(w);
    }
    done += n;
  }
  if (!stop_ && done < g.lines && !failed_) failed_ = true;
  DBG(4, "read-ahead ends after %u of %u lines%s", done, g.lines, failed_ ? " (failed)" : "");
  ::close(out);  // end of stream for the reader
}

}  // namespace zelto_sane
