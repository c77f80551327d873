#include "tools/hostlib/png_writer.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/hostlib/sample_order.h"

namespace host {

namespace {

constexpr size_t kWindow = 32 * 1024;  // deflate's history: the dictionary a band is primed with
constexpr size_t kDefaultBandBytes = 256 * 1024;
constexpr unsigned kMostThreads = 8;

enum FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// What a filtered byte costs in libpng's heuristic: its distance from zero
// taken as a signed byte.
inline uint32_t Cost(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filters rows one at a time: each row gets the filter whose output has the
// smallest cost, ties going to the earlier filter (None, Sub, Up, Average,
// Paeth), as libpng chooses. Rows narrower than a byte per pixel (line
// art) stay unfiltered, as libpng leaves them.
class RowFilter {
 public:
  void Reset(size_t rowBytes, size_t pixelBytes, bool filtered) {
    rowBytes_ = rowBytes;
    pixelBytes_ = pixelBytes;
    filtered_ = filtered;
    for (auto& t : trial_) t.resize(rowBytes);
  }

  // Writes the filter type byte and the filtered row (1 + rowBytes bytes).
  void Filter(const uint8_t* prior, const uint8_t* row, uint8_t* out) {
    const size_t n = rowBytes_, bpp = pixelBytes_;
    if (!filtered_) {
      out[0] = kNone;
      std::memcpy(out + 1, row, n);
      return;
    }
    uint8_t* sub = trial_[0].data();
    uint8_t* up = trial_[1].data();
    uint8_t* average = trial_[2].data();
    uint8_t* paeth = trial_[3].data();
    uint32_t costNone = 0, costSub = 0, costUp = 0, costAverage = 0, costPaeth = 0;
    for (size_t i = 0; i < bpp; ++i) {
      sub[i] = row[i];
      up[i] = static_cast<uint8_t>(row[i] - prior[i]);
      average[i] = static_cast<uint8_t>(row[i] - (prior[i] >> 1));
      paeth[i] = static_cast<uint8_t>(row[i] - prior[i]);  // the predictor is the byte above
    }
    for (size_t i = bpp; i < n; ++i) {
      sub[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
      up[i] = static_cast<uint8_t>(row[i] - prior[i]);
      average[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
      paeth[i] = static_cast<uint8_t>(row[i] - PaethPredictor(row[i - bpp], prior[i], prior[i - bpp]));
    }
    for (size_t i = 0; i < n; ++i) {
      costNone += Cost(row[i]);
      costSub += Cost(sub[i]);
      costUp += Cost(up[i]);
      costAverage += Cost(average[i]);
      costPaeth += Cost(paeth[i]);
    }
    FilterType best = kNone;
    uint32_t bestCost = costNone;
    const uint8_t* bestRow = row;
    const std::pair<uint32_t, FilterType> others[] = {
        {costSub, kSub}, {costUp, kUp}, {costAverage, kAverage}, {costPaeth, kPaeth}};
    for (const auto& [cost, filter] : others) {
      if (cost < bestCost) {
        bestCost = cost;
        best = filter;
        bestRow = trial_[filter - 1].data();
      }
    }
    out[0] = best;
    std::memcpy(out + 1, bestRow, n);
  }

 private:
  size_t rowBytes_ = 0, pixelBytes_ = 1;
  bool filtered_ = true;
  std::vector<uint8_t> trial_[4];
};

void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// One band on its way: the rows it needs (input), then its deflate data.
struct Band {
  // Rows in the caller's layout: `leadRows` rows before the band's own
  // `rows`. When `priorOnly`, the first lead row is there only as the row
  // above the next one; otherwise the lead starts at the image's top, whose
  // row above is zeros.
  std::vector<uint8_t> raw;
  uint32_t leadRows = 0;
  uint32_t rows = 0;
  bool priorOnly = false;
  bool last = false;

  std::vector<uint8_t> deflated;  // raw deflate data, ended by a sync flush or the final block
  uLong adler = 1;                // Adler-32 of the band's filtered bytes
  size_t filteredBytes = 0;
  bool done = false;
  bool ok = true;
};

// What a compressing thread keeps from band to band.
class BandCompressor {
 public:
  BandCompressor(const ImageInfo& info, size_t rowBytes, int level) : info_(info), rowBytes_(rowBytes) {
    const bool filtered = info.bitsPerSample >= 8;
    const size_t pixelBytes = std::max<size_t>(1, info.channels * info.bitsPerSample / 8);
    filter_.Reset(rowBytes, pixelBytes, filtered);
    // libpng's choice: Z_FILTERED for filtered rows, the default otherwise.
    ready_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) == Z_OK;
    zeros_.assign(rowBytes, 0);
    prior_.resize(rowBytes);
    current_.resize(rowBytes);
  }
  ~BandCompressor() {
    if (ready_) deflateEnd(&z_);
  }
  BandCompressor(const BandCompressor&) = delete;
  BandCompressor& operator=(const BandCompressor&) = delete;

  void Compress(Band& band) {
    band.ok = ready_ && Run(band);
    std::vector<uint8_t>().swap(band.raw);  // the input is no longer needed
  }

 private:
  // The row in PNG's layout: 16-bit samples big-endian, line art 0 = black.
  void ToPng(const uint8_t* row, uint8_t* out) const {
    if (info_.bitsPerSample == 16) {
      SamplesToBigEndian16(row, rowBytes_, out);
    } else if (info_.bitsPerSample == 1) {
      for (size_t i = 0; i < rowBytes_; ++i) out[i] = static_cast<uint8_t>(~row[i]);
    } else {
      std::memcpy(out, row, rowBytes_);
    }
  }

  bool Run(Band& band) {
    const size_t line = rowBytes_ + 1;
    const uint32_t firstFiltered = band.priorOnly ? 1 : 0;
    const uint32_t total = band.leadRows + band.rows;
    filtered_.resize(size_t{total - firstFiltered} * line);
    const uint8_t* prior = zeros_.data();
    if (band.priorOnly) {
      ToPng(band.raw.data(), prior_.data());
      prior = prior_.data();
    }
    uint8_t* out = filtered_.data();
    for (uint32_t r = firstFiltered; r < total; ++r, out += line) {
      ToPng(band.raw.data() + size_t{r} * rowBytes_, current_.data());
      filter_.Filter(prior, current_.data(), out);
      prior_.swap(current_);
      prior = prior_.data();
    }
    const size_t leadBytes = size_t{band.leadRows - firstFiltered} * line;
    const uint8_t* input = filtered_.data() + leadBytes;
    band.filteredBytes = size_t{band.rows} * line;
    band.adler = adler32_z(1, input, band.filteredBytes);

    if (deflateReset(&z_) != Z_OK) return false;
    const size_t dictionary = std::min(leadBytes, kWindow);
    if (dictionary > 0 &&
        deflateSetDictionary(&z_, input - dictionary, static_cast<uInt>(dictionary)) != Z_OK) {
      return false;
    }
    band.deflated.resize(deflateBound(&z_, band.filteredBytes) + 16);
    z_.next_in = const_cast<Bytef*>(input);
    z_.avail_in = static_cast<uInt>(band.filteredBytes);
    size_t produced = 0;
    const int flush = band.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z_.next_out = band.deflated.data() + produced;
      z_.avail_out = static_cast<uInt>(band.deflated.size() - produced);
      const int result = deflate(&z_, flush);
      produced = band.deflated.size() - z_.avail_out;
      if (result == Z_STREAM_ERROR) return false;
      if (band.last ? result == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) break;
      band.deflated.resize(band.deflated.size() * 2);
    }
    band.deflated.resize(produced);
    return true;
  }

  const ImageInfo info_;
  const size_t rowBytes_;
  RowFilter filter_;
  z_stream z_{};
  bool ready_ = false;
  std::vector<uint8_t> zeros_, prior_, current_, filtered_;
};

struct PngWriter::Impl {
  Output out;
  PngWriterOptions options;
  ImageInfo info;
  size_t rowBytes = 0;
  uint32_t rowsPerBand = 1;
  uint32_t contextRows = 0;  // whole rows that cover the dictionary
  uint32_t rowsTaken = 0;
  bool started = false;
  bool failed = false;
  std::string error;

  // Rows of the band being gathered, after its lead rows.
  std::unique_ptr<Band> gathering;
  // The last rows given, the next band's lead.
  std::vector<uint8_t> tail;
  uint32_t tailRows = 0;
  uint32_t tailFirstRow = 0;  // image row of the tail's first row

  uLong adler = 1;
  bool headerWritten = false;

  // Bands in image order, compressed or not; the front is written next.
  std::deque<std::unique_ptr<Band>> inFlight;
  size_t mostInFlight = 2;

  // Compressing threads and the bands waiting for one. With one thread the
  // caller compresses each band itself.
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable finished;
  std::deque<Band*> waiting;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::unique_ptr<BandCompressor> inlineCompressor;

  ~Impl() { StopThreads(); }

  void StopThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    work.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }

  void Worker() {
    BandCompressor compressor(info, rowBytes, options.level);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return stopping || !waiting.empty(); });
      if (stopping) return;
      Band* band = waiting.front();
      waiting.pop_front();
      lock.unlock();
      compressor.Compress(*band);
      lock.lock();
      band->done = true;
      finished.notify_all();
    }
  }

  bool Fail(const std::string& message, std::string* e) {
    if (!failed) {
      failed = true;
      error = message;
    }
    *e = error;
    return false;
  }

  bool Write(const void* data, size_t size) { return size == 0 || out(static_cast<const uint8_t*>(data), size); }

  bool WriteChunk(const char type[4], const uint8_t* a, size_t aSize, const uint8_t* b = nullptr,
                  size_t bSize = 0, const uint8_t* c = nullptr, size_t cSize = 0) {
    uint8_t head[8];
    PutBigEndian32(head, static_cast<uint32_t>(aSize + bSize + cSize));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (aSize > 0) crc = crc32_z(crc, a, aSize);
    if (bSize > 0) crc = crc32_z(crc, b, bSize);
    if (cSize > 0) crc = crc32_z(crc, c, cSize);
    uint8_t tailBytes[4];
    PutBigEndian32(tailBytes, static_cast<uint32_t>(crc));
    return Write(head, 8) && Write(a, aSize) && Write(b, bSize) && Write(c, cSize) && Write(tailBytes, 4);
  }

  // Writes the front band once it is compressed; waits for it when `wait`.
  bool WriteFront(bool wait, std::string* e) {
    Band* band = inFlight.front().get();
    if (!inlineCompressor) {
      std::unique_lock<std::mutex> lock(mutex);
      if (!band->done && !wait) return true;
      finished.wait(lock, [band] { return band->done; });
    }
    if (!band->ok) return Fail("PNG: deflate failed", e);
    uint8_t header[2];
    size_t headerSize = 0;
    if (!headerWritten) {
      // The zlib header: deflate with a 32 KiB window, and the level's class.
      const int level = options.level;
      const unsigned levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
      unsigned value = (0x78u << 8) | (levelClass << 6);
      value += 31 - value % 31;
      header[0] = static_cast<uint8_t>(value >> 8);
      header[1] = static_cast<uint8_t>(value);
      headerSize = 2;
      headerWritten = true;
    }
    adler = adler32_combine(adler, band->adler, static_cast<z_off_t>(band->filteredBytes));
    uint8_t trailer[4];
    size_t trailerSize = 0;
    if (band->last) {
      PutBigEndian32(trailer, static_cast<uint32_t>(adler));
      trailerSize = 4;
    }
    if (!WriteChunk("IDAT", header, headerSize, band->deflated.data(), band->deflated.size(), trailer,
                    trailerSize)) {
      return Fail("write failed", e);
    }
    inFlight.pop_front();
    return true;
  }

  bool WriteReady(std::string* e) {
    while (!inFlight.empty()) {
      const bool full = inFlight.size() >= mostInFlight;
      const size_t before = inFlight.size();
      if (!WriteFront(full, e)) return false;
      if (inFlight.size() == before) break;  // the front is still being compressed
    }
    return true;
  }

  void NewBand() {
    gathering = std::make_unique<Band>();
    Band& band = *gathering;
    band.raw.reserve(size_t{tailRows + rowsPerBand} * rowBytes);
    band.raw.assign(tail.begin(), tail.begin() + static_cast<ptrdiff_t>(size_t{tailRows} * rowBytes));
    band.leadRows = tailRows;
    band.priorOnly = tailRows > 0 && tailFirstRow > 0;
  }

  bool Submit(std::string* e) {
    std::unique_ptr<Band> band = std::move(gathering);
    band->last = rowsTaken == info.height;
    // The next band's lead: the rows for its dictionary and the row above them.
    const uint32_t have = band->leadRows + band->rows;
    const uint32_t keep = std::min(have, contextRows + 1);
    tail.assign(band->raw.end() - static_cast<ptrdiff_t>(size_t{keep} * rowBytes), band->raw.end());
    tailRows = keep;
    tailFirstRow = rowsTaken - keep;
    Band* raw = band.get();
    inFlight.push_back(std::move(band));
    if (inlineCompressor) {
      inlineCompressor->Compress(*raw);
      raw->done = true;
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex);
        waiting.push_back(raw);
      }
      work.notify_one();
    }
    return WriteReady(e);
  }
};

PngWriter::PngWriter(Output out, const PngWriterOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->out = std::move(out);
  impl_->options = options;
  impl_->options.level = std::clamp(options.level, 0, 9);
}

PngWriter::~PngWriter() = default;

bool PngWriter::Start(const ImageInfo& info, std::string* error) {
  Impl& m = *impl_;
  if (m.started) return m.Fail("PNG: the image is already started", error);
  m.started = true;
  m.info = info;
  m.rowBytes = RowBytes(info);
  const size_t line = m.rowBytes + 1;
  const size_t bandBytes = m.options.bandBytes > 0 ? m.options.bandBytes : kDefaultBandBytes;
  m.rowsPerBand = static_cast<uint32_t>(std::max<size_t>(1, (bandBytes + line - 1) / line));
  m.contextRows = static_cast<uint32_t>((kWindow + line - 1) / line);
  unsigned threads = m.options.threads > 0 ? m.options.threads : std::min(UsableProcessors(), kMostThreads);
  // No more threads than the image has bands.
  threads = std::min<unsigned>(threads, std::max<uint32_t>(1, (info.height + m.rowsPerBand - 1) / m.rowsPerBand));
  m.mostInFlight = size_t{threads} * 2;
  if (threads <= 1) {
    m.inlineCompressor = std::make_unique<BandCompressor>(info, m.rowBytes, m.options.level);
  } else {
    for (unsigned i = 0; i < threads; ++i) m.threads.emplace_back([&m] { m.Worker(); });
  }

  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t header[13];
  PutBigEndian32(header, info.width);
  PutBigEndian32(header + 4, info.height);
  header[8] = static_cast<uint8_t>(info.bitsPerSample);
  header[9] = info.channels == 3 ? 2 : 0;  // truecolour or greyscale
  header[10] = header[11] = header[12] = 0;  // deflate, adaptive filtering, no interlace
  uint8_t physical[9];
  const auto perMetre = static_cast<uint32_t>(info.resolution / 0.0254 + 0.5);
  PutBigEndian32(physical, perMetre);
  PutBigEndian32(physical + 4, perMetre);
  physical[8] = 1;  // the unit is the metre
  if (!m.Write(kSignature, sizeof kSignature) || !m.WriteChunk("IHDR", header, sizeof header) ||
      !m.WriteChunk("pHYs", physical, sizeof physical)) {
    return m.Fail("write failed", error);
  }
  m.NewBand();
  return true;
}

bool PngWriter::WriteRows(const uint8_t* rows, uint32_t count, std::string* error) {
  Impl& m = *impl_;
  if (m.failed) return m.Fail(m.error, error);
  if (!m.started || m.rowsTaken + count > m.info.height) return m.Fail("PNG: more rows than the image holds", error);
  while (count > 0) {
    Band& band = *m.gathering;
    const uint32_t n = std::min(count, m.rowsPerBand - band.rows);
    band.raw.insert(band.raw.end(), rows, rows + size_t{n} * m.rowBytes);
    band.rows += n;
    m.rowsTaken += n;
    rows += size_t{n} * m.rowBytes;
    count -= n;
    if (band.rows == m.rowsPerBand || m.rowsTaken == m.info.height) {
      if (!m.Submit(error)) return false;
      if (m.rowsTaken < m.info.height) m.NewBand();
    }
  }
  return true;
}

bool PngWriter::Finish(std::string* error) {
  Impl& m = *impl_;
  if (m.failed) return m.Fail(m.error, error);
  if (!m.started || m.rowsTaken != m.info.height) return m.Fail("PNG: the image is incomplete", error);
  while (!m.inFlight.empty()) {
    if (!m.WriteFront(true, error)) return false;
  }
  m.StopThreads();
  if (!m.WriteChunk("IEND", nullptr, 0)) return m.Fail("write failed", error);
  return true;
}

}  // namespace host
