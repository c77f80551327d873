// The read-ahead of a running scan: a thread pulls lines from the library
// while the frontend is busy elsewhere, converts them to SANE's conventions
// and writes them into one end of a local stream socket; the frontend's
// sane_read takes them from the other end, which is also the descriptor
// sane_get_select_fd offers. The socket's buffer bounds what is read ahead
// (kBufferBytes requested, the kernel may grant less), plus one chunk of at
// most kChunkBytes in the thread.
//
// While the thread runs it is the only caller of the library; the backend
// touches the library again only after Stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "tools/hostlib/scan_session.h"

namespace zelto_sane {

class ReadAhead {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;
  static constexpr int kBufferBytes = 512 * 1024;

  ReadAhead() = default;
  ~ReadAhead() { Stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the thread for a scan that session->StartScan set up.
  bool Start(host::Session* session, const host::ScanGeometry& geometry, std::string* error);
  // Ends the thread (it stops at its next chunk or write) and closes the
  // socket. Idempotent.
  void Stop();

  bool Running() const { return fd_ >= 0; }
  // The frontend's end: readable when data is there or the thread is done.
  int fd() const { return fd_; }
  // After the stream ended: whether every line arrived, and if not why.
  bool Failed() const { return failed_.load(); }
  std::string Error() const;
  // The socket buffer the kernel granted, for the memory figure.
  int BufferBytes() const { return bufferBytes_; }

 private:
  void Run(host::Session* session, host::ScanGeometry geometry, int out);

  int fd_ = -1;
  int bufferBytes_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::string error_;  // written by the thread before it closes its end
};

}  // namespace zelto_sane
