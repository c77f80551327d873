// Interim: PNG through zscan's file writer into a temporary file, handed to
// the sink when complete. Replaced by the shared streaming encoders.
#include "tools/zelto-escl/page_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/zscan/image_writer.h"

namespace escl {

namespace {

// Rows go to the file writer, and the sink sees nothing until Finish, which closes the file and
// copies it over. WriteRow must not follow a successful Finish, because the writer is gone by
// then.
class FilePageEncoder final : public PageEncoder {
 public:
  FilePageEncoder(std::unique_ptr<zscan::ImageWriter> writer, std::string path, ByteSink sink)
      : writer_(std::move(writer)), path_(std::move(path)), sink_(std::move(sink)) {}
  ~FilePageEncoder() override {
    // The writer is still set only if Finish was not reached or failed; the temporary file is
    // removed in either case.
    if (writer_) writer_->Abandon();
    ::unlink(path_.c_str());
  }
  bool WriteRow(const uint8_t* row) override { return writer_->WriteRow(row); }
  bool Finish(std::string* error) override {
    if (!writer_->Finish(error)) return false;
    // Dropped before the file is read back, which also tells the destructor that there is nothing
    // to abandon.
    writer_.reset();
    FILE* file = std::fopen(path_.c_str(), "rb");
    if (file == nullptr) {
      *error = "cannot read the page back";
      return false;
    }
    std::vector<uint8_t> buffer(64 * 1024);
    size_t n;
    // A sink that returns false ends the copy early and makes Finish fail, so a partly delivered
    // page is not taken for a whole one.
    bool ok = true;
    while (ok && (n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) ok = sink_(buffer.data(), n);
    std::fclose(file);
    if (!ok) *error = "the page's receiver went away";
    return ok;
  }

 private:
  std::unique_ptr<zscan::ImageWriter> writer_;
  std::string path_;
  ByteSink sink_;
};

}  // namespace

std::unique_ptr<PageEncoder> CreatePageEncoder(DocumentFormat format, const PageInfo& info,
                                               ByteSink sink, std::string* error) {
  if (format != DocumentFormat::Png) {
    *error = std::string(MimeType(format)) + " is not available yet";
    return nullptr;
  }
  // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelto-escl-page-" +
                     std::to_string(::getpid()) + ".png";
  zscan::ImageInfo i;
  i.width = info.width;
  i.height = info.height;
  i.channels = info.channels;
  i.bitsPerSample = info.bitsPerSample;
  i.resolution = info.resolution;
  auto writer = zscan::CreateImageWriter(path, zscan::ImageFormat::Png, i, error);
  if (!writer) return nullptr;
  return std::make_unique<FilePageEncoder>(std::move(writer), path, std::move(sink));
}

}  // namespace escl
