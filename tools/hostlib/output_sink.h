// Where encoded images go: a file, standard output, or a caller's callback
// (the network server streams pages over HTTP as they are encoded).
//
// A sink is written front to back. Finish completes it; a sink destroyed
// without Finish is abandoned: a file sink removes its temporary file, so a
// failed or cancelled scan never leaves a truncated image under the final
// name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace host {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Appends bytes. False once anything failed; Error() then says what.
  virtual bool Write(const void* data, size_t size) = 0;
  // Flushes and completes the output (for a file: fsync and rename into
  // place). False with a message naming the output.
  virtual bool Finish(std::string* error) = 0;
  // Drops the output: removes a temporary file. Harmless after Finish.
  virtual void Abandon() = 0;
  // A descriptor positioned at offset 0 of a regular file that the encoder
  // may seek in and write at any offset (TIFF), or -1 when the sink only
  // streams. Bytes written through it count as written to the sink; Write
  // must not be mixed with it.
  virtual int SeekableFd() { return -1; }
  // What went wrong, for the caller's one-line message.
  virtual std::string Error() const = 0;
  // The name of the output in messages ("page.png", "standard output").
  virtual std::string Name() const = 0;
};

// Opens `path` for writing at once, so an unwritable destination fails
// before anything is scanned:
// - "-" and "/dev/stdout" are standard output (see StdoutSink);
// - an existing file that is not a regular file (a FIFO, /dev/null, a
//   terminal) is opened and written straight, without a temporary file;
// - otherwise the image goes into a temporary file beside the destination
//   (the destination's directory, after following symbolic links), created
//   with mode 0666 under the umask or with the existing file's mode, synced
//   and renamed over the destination by Finish.
std::unique_ptr<OutputSink> OpenFileSink(const std::string& path, std::string* error);

// Standard output. It is never closed or removed; a regular file on it is
// offered as seekable when it is at offset 0 and open for reading too.
std::unique_ptr<OutputSink> StdoutSink();

// Passes the bytes to `write` (false stops the output); `finish`, if given,
// runs once in Finish and may fail it.
std::unique_ptr<OutputSink> CallbackSink(std::function<bool(const uint8_t*, size_t)> write,
                                         std::function<bool()> finish = nullptr,
                                         std::string name = "the stream");

}  // namespace host
