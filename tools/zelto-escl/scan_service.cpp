/*
 * Runs scan jobs one at a time on a worker thread and streams each page to its HTTP reader through
 * a bounded buffer in memory. Submit queues a job; Run picks it up and RunJob opens the scanner,
 * settles the answer JobStart waits for, then reads lines into an encoder whose output arrives
 * through Push. The reader side calls TakePage, then ReadPage until the page ends, then
 * ReleasePage. The mutex mu_ guards the jobs and the panel state, while scanner calls are made on
 * the worker without it. Waiters are suspended under mu_, collected under it, and resumed after it
 * is released.
 */
#include "tools/zelto-escl/scan_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "tools/hostlib/image_encoder.h"
#include "tools/hostlib/output_sink.h"
#include "zeltold.h"

namespace escl {

using Clock = std::chrono::steady_clock;

// Held by shared_ptr, since the worker and a reader may still use a job after it has left the
// service's list.
struct Job {
  std::string uuid;
  JobRequest request;
  host::ScanGeometry geometry;
  Clock::time_point created;
  Clock::time_point deadline;  // for the first fetch

  // Guarded by the service's mutex.
  JobState state = JobState::Pending;
  std::string reason;
  std::string error;  // a scanner failure, for the reader
  unsigned imagesCompleted = 0;
  bool taken = false;      // a reader holds the page
  bool delivered = false;  // the page reached its reader whole
  bool pageDone = false;   // every byte of the page is in the buffer
  bool failed = false;     // the page will never be complete
  // Atomic because RunJob writes this, and reads the cancel flag below, without holding the mutex.
  std::atomic<uint32_t> linesRead{0};
  std::atomic<bool> cancel{false};
  // The encoded bytes not yet read. frontOffset counts the bytes of the first chunk already handed
  // out, and buffered is the total still unread, which Push holds against the buffer limit.
  std::deque<std::vector<uint8_t>> chunks;
  size_t frontOffset = 0;
  size_t buffered = 0;
  // Whoever moves a waiter to a wake list clears this pointer under the mutex, so one Suspend is
  // answered by one Resume.
  PageWaiter* waiter = nullptr;
  // The POST that created the job waits for its start.
  ScanService::StartResult start = ScanService::StartResult::Pending;
  std::string startMessage;
  PageWaiter* startWaiter = nullptr;
  bool refused = false;  // never accepted: not listed, not found
};

// Changes b in place: the version replaces the high half of byte 6, so 0xA7 with version 4 becomes
// 0x47, and the variant replaces the top two bits of byte 8, so 0xFF becomes 0xBF. The text is 36
// characters plus the terminator.
std::string UuidText(uint8_t b[16], unsigned version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

// An FNV-1a hash of the UUID, so the same UUID gives the same serial number after every restart.
// The shift folds high bits into the low 40, which are printed as ten hex digits after "ZL".
std::string SerialNumberFor(const std::string& uuid) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : "serial\n" + uuid) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 31;
  char text[16];
  std::snprintf(text, sizeof text, "ZL%010llX", static_cast<unsigned long long>(h & 0xFFFFFFFFFFull));
  return text;
}

namespace {

constexpr size_t kKeptFinishedJobs = 8;

std::string NewUuid() {
  static std::mutex mu;
  static std::random_device device;
  static std::mt19937_64 random(
      (uint64_t{device()} << 32) ^ device() ^
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  // The generator is shared by all callers and has no locking of its own.
  std::lock_guard<std::mutex> lock(mu);
  uint8_t b[16];
  for (int i = 0; i < 16; i += 8) {
    const uint64_t v = random();
    std::memcpy(b + i, &v, 8);
  }
  return UuidText(b, 4);
}

host::ImageFormat ImageFormatOf(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::Jpeg: return host::ImageFormat::Jpeg;
    case DocumentFormat::Png: return host::ImageFormat::Png;
    case DocumentFormat::Pdf: return host::ImageFormat::Pdf;
  }
  // Reached only for a value outside the enumeration.
  return host::ImageFormat::Png;
}

// Hands the encoder's bytes to the job's buffer as they come: the buffer
// already collects them for the HTTP reader, and a page's first bytes
// should not wait for a block to fill.
class JobSink final : public host::OutputSink {
 public:
  explicit JobSink(std::function<bool(const uint8_t*, size_t)> push) : push_(std::move(push)) {}
  bool Write(const void* data, size_t size) override {
    if (failed_) return false;
    // A refused push is remembered, so later writes fail at once and the encoder learns that the
    // job has ended.
    if (size != 0 && !push_(static_cast<const uint8_t*>(data), size)) failed_ = true;
    return !failed_;
  }
  bool Finish(std::string* error) override {
    if (failed_) *error = Error();
    return !failed_;
  }
  void Abandon() override { failed_ = true; }
  std::string Error() const override { return failed_ ? "the page was cancelled or its client left" : ""; }
  std::string Name() const override { return "the client"; }

 private:
  std::function<bool(const uint8_t*, size_t)> push_;
  bool failed_ = false;
};

void Log(const std::string& text) { std::fprintf(stderr, "zelto-escl: %s\n", text.c_str()); }

std::string Describe(const JobRequest& r) {
  return std::string(ColorModeName(r.colorMode)) + " " + std::to_string(r.resolution) + " dpi region " +
         std::to_string(r.width) + "x" + std::to_string(r.height) + "+" + std::to_string(r.xOffset) + "+" +
         std::to_string(r.yOffset) + " " + MimeType(r.format);
}

}  // namespace

ScanService::ScanService() = default;
// Stop joins the worker; destroying a std::thread that is still joinable would terminate the
// program.
ScanService::~ScanService() { Stop(); }

// Blocks until the worker has tried the scanner once, so a failure to open it is reported here.
// The options and identity are stored before the thread starts, because the worker reads them
// without a lock.
bool ScanService::Start(const Options& options, std::string* error) {
  options_ = options;
  caps_.uuid = options.uuid;
  caps_.serialNumber = SerialNumberFor(options.uuid);
  worker_ = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> lock(mu_);
  startCv_.wait(lock, [this] { return started_; });
  if (!startOk_) {
    *error = startError_;
    // Stop locks mu_ itself and joins the worker, so keeping the lock here would deadlock.
    lock.unlock();
    Stop();
    return false;
  }
  return true;
}

// Can be called again: ended jobs are skipped by EndJob, and the join is guarded by joinable.
void ScanService::Stop() {
  std::vector<PageWaiter*> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    for (auto& job : jobs_) {
      // A job that has ended but still has a reader is included, so that the reader's next
      // ReadPage returns -2.
      if (!HoldsScanner(*job) && !job->taken) continue;
      EndJob(*job, JobState::Aborted, "AbortedBySystem", "the server is stopping", &waiters);
      job->failed = true;
    }
  }
  workCv_.notify_all();
  spaceCv_.notify_all();
  for (PageWaiter* w : waiters) w->Resume();
  if (worker_.joinable()) worker_.join();
}

// A job stays Processing after its last line is scanned, until ReleasePage ends it. An undelivered
// page therefore still blocks Submit.
bool ScanService::HoldsScanner(const Job& job) {
  return job.state == JobState::Pending || job.state == JobState::Processing;
}

// The caller holds mu_ and resumes the collected waiters after releasing it. The first end wins:
// once a job is Canceled, a later abort from RunJob or ReleasePage changes neither its state nor
// its reason.
void ScanService::EndJob(Job& job, JobState state, const char* reason, const std::string& why,
                         std::vector<PageWaiter*>* wake) {
  if (!HoldsScanner(job)) return;
  job.state = state;
  job.reason = reason;
  if (state != JobState::Completed) {
    // RunJob and Push watch cancel to stop the scan, while failed makes ReadPage return -2 to a
    // reader in the middle of the page.
    job.cancel = true;
    job.failed = true;
    job.chunks.clear();
    job.buffered = 0;
    job.frontOffset = 0;
    Log("job " + job.uuid + ": " + JobStateName(state) + " (" + why + ")");
  }
  // Wakes a Push that is blocked on a full buffer, so it notices the cancel.
  spaceCv_.notify_all();
  // A job that ends before its POST was answered answers it with Failed. A different answer has to
  // be given through Decide beforehand.
  if (job.start == StartResult::Pending) Decide(job, StartResult::Failed, why, wake);
  if (job.waiter != nullptr) wake->push_back(job.waiter);
  job.waiter = nullptr;
}

// The caller holds mu_. The result is stored in the job, so JobStart finds it whether it asks
// before or after the decision.
void ScanService::Decide(Job& job, StartResult result, const std::string& message,
                         std::vector<PageWaiter*>* wake) {
  job.start = result;
  job.startMessage = message;
  if (job.startWaiter != nullptr) wake->push_back(job.startWaiter);
  job.startWaiter = nullptr;
}

ScanService::StartResult ScanService::JobStart(const std::string& uuid, PageWaiter* waiter,
                                               std::string* message) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    Job& job = **it;
    if (job.uuid != uuid) continue;
    // Storing the waiter and suspending it happen under one lock, so Decide cannot resume it
    // before it is suspended.
    if (job.start == StartResult::Pending) {
      job.startWaiter = waiter;
      waiter->Suspend();
    }
    *message = job.startMessage;
    // Copied before the erase below, which may destroy the job that the reference points to.
    const StartResult result = job.start;
    if (job.refused) jobs_.erase(it);
    return result;
  }
  // A job refused because the scanner is busy is dropped at once.
  *message = "the scanner is in use by another program";
  return StartResult::Busy;
}

// Runs on the worker with mu_ released, since it locks mu_ itself. Returns at once when the
// session is already open; otherwise it opens the scanner and reads its abilities.
bool ScanService::OpenScanner(std::string* error) {
  if (session_.IsOpen()) return true;
  if (!traceChosen_) {
    // ZELTO_TRACE records every job's session into one file.
    std::string problem;
    host::TraceSettings trace = host::TraceFromEnvironment(&problem);
    if (!problem.empty()) std::fprintf(stderr, "zelto-escl: %s\n", problem.c_str());
    trace.application = "zelto-escl";
    session_.SetTrace(trace);
    traceChosen_ = true;
  }
  if (!session_.Open(options_.device, error)) {
    std::lock_guard<std::mutex> lock(mu_);
    // Filled only when another program holds the scanner, so other failures do not show up as a
    // holder.
    panel_.heldBy = session_.busy() ? *error : "";
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    panel_.heldBy.clear();
  }
  ScannerAbility ability{};
  if (!LD_GetScannerAbility(&ability)) {
    *error = "cannot read the scanner's ability record: " + host::LastLibraryError();
    session_.Close();
    return false;
  }
  Capabilities caps = caps_;
  // The texts are fixed arrays; ending them here keeps the string constructors from reading past
  // them.
  ability.productText[sizeof ability.productText - 1] = '\0';
  ability.modelText[sizeof ability.modelText - 1] = '\0';
  caps.makeAndModel = std::string(ability.productText) + " " + ability.modelText;
  caps.resolutions.clear();
  // The list ends at a zero and may be null. Values outside 10 to 1200 are dropped, and at most 64
  // are kept.
  for (const uint16_t* r = ability.resolutionList; r != nullptr && *r != 0 && caps.resolutions.size() < 64; ++r) {
    if (*r >= 10 && *r <= 1200) caps.resolutions.push_back(*r);
  }
  std::sort(caps.resolutions.begin(), caps.resolutions.end());
  if (caps.resolutions.empty()) caps.resolutions = {150, 300, 600};
  caps.opticalResolution = ability.opticalResolutionX != 0 ? ability.opticalResolutionX : 600;
  // The host's request builder knows the bed; the record may not exceed it.
  caps.maxWidth = std::min<uint32_t>(ability.maxWidth != 0 ? ability.maxWidth : 2550, 2550);
  caps.maxHeight = std::min<uint32_t>(ability.maxHeight != 0 ? ability.maxHeight : 3510, 3510);
  // started_ is still false only during the first open made by Run, so later opens leave caps_
  // unchanged.
  if (!started_) {
    caps_ = caps;  // read by the server's threads only after Start returns
  }
  return true;
}

void ScanService::Run() {
  {
    std::string error;
    // A trial open that fills caps_ and yields Start's result. The session is closed again,
    // leaving the scanner free until it is needed.
    const bool ok = OpenScanner(&error);
    session_.Close();
    std::lock_guard<std::mutex> lock(mu_);
    started_ = true;
    startOk_ = ok;
    startError_ = error;
  }
  startCv_.notify_all();

  // The lock is held through the loop and dropped around scanner calls. Each idle branch that
  // drops it goes back to the top, so stop_ and queue_ are checked again before anything else is
  // done.
  std::unique_lock<std::mutex> lock(mu_);
  auto lastUse = Clock::now();
  auto lastOpenTry = Clock::time_point{};
  while (!stop_) {
    ExpireUnfetched(lock);
    if (queue_.empty()) {
      lock.unlock();
      PollPanel();
      lock.lock();
      // A job or a stop may have arrived while the panel was polled without the lock.
      if (!queue_.empty() || stop_) continue;
      const auto now = Clock::now();
      // Kept open on request (the web page's "button scans the next page"),
      // retrying every few seconds while another program has it.
      if (!session_.IsOpen() && now < keepOpenUntil_ && now - lastOpenTry >= std::chrono::seconds(2)) {
        lastOpenTry = now;
        lastUse = now;
        lock.unlock();
        std::string error;
        OpenScanner(&error);
        lock.lock();
        continue;
      }
      // The scanner stays open (and calibrated) for a client's next page,
      // and is left free for other programs once the server has been idle
      // for a while.
      if (session_.IsOpen() && now - lastUse >= options_.holdTime && now >= keepOpenUntil_) {
        lock.unlock();
        session_.Close();  // the lamp goes off with it
        lock.lock();
        continue;
      }
      // A long hold keeps the scanner, not the lamp.
      if (session_.LampLit() && Clock::now() - lastUse >= options_.lampTime) {
        lock.unlock();
        session_.SwitchLampOff();
        lock.lock();
        continue;
      }
      // The timeout sets the pace for button polling and deadline checks; a new job or Stop wakes
      // the worker earlier.
      workCv_.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    std::shared_ptr<Job> job = queue_.front();
    queue_.pop_front();
    // Cancelled or expired while queued: EndJob has already settled its state and its waiters.
    if (job->cancel) continue;
    lock.unlock();
    RunJob(job);
    lock.lock();
    // Taken after the job, so the hold and lamp times count from the end of a scan.
    lastUse = Clock::now();
  }
  lock.unlock();
  session_.Close();
}

// Entered and left with the lock held; it is dropped only to resume waiters, after the walk over
// jobs_ is finished. It runs between jobs, so during a scan Push checks the deadline itself when
// the buffer is full.
void ScanService::ExpireUnfetched(std::unique_lock<std::mutex>& lock) {
  std::vector<PageWaiter*> waiters;
  const auto now = Clock::now();
  for (auto& job : jobs_) {
    if (HoldsScanner(*job) && !job->taken && now >= job->deadline) {
      EndJob(*job, JobState::Aborted, "AbortedBySystem", "its page was never fetched", &waiters);
    }
  }
  if (waiters.empty()) return;
  lock.unlock();
  for (PageWaiter* w : waiters) w->Resume();
  lock.lock();
}

// Takes one job from opening the scanner to a complete page in the buffer. It does not mark the
// job Completed; ReleasePage does that once the reader has the page.
void ScanService::RunJob(const std::shared_ptr<Job>& jobPtr) {
  Job& job = *jobPtr;
  // The error text is stored along with the abort, and TakePage uses it to tell a failed scan from
  // a job that simply has no page.
  auto fail = [&](const std::string& why) {
    std::vector<PageWaiter*> wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      job.error = why;
      EndJob(job, JobState::Aborted, "AbortedBySystem", why, &wake);
    }
    for (PageWaiter* w : wake) w->Resume();
  };

  std::string error;
  if (!OpenScanner(&error)) {
    if (session_.busy()) {
      // Another program has the scanner: the client is told to come back
      // (503), and the job never was.
      std::vector<PageWaiter*> wake;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Has to come before EndJob, which would otherwise answer the POST with Failed instead of
        // Busy.
        Decide(job, StartResult::Busy, error, &wake);
        EndJob(job, JobState::Aborted, "AbortedBySystem", error, &wake);
        job.refused = true;  // dropped once its POST is answered
      }
      for (PageWaiter* w : wake) w->Resume();
      return;
    }
    fail(error);
    return;
  }
  {
    // The scanner is ours: the POST is answered now, before the
    // calibration and the scan's start, which can take a while; a failure
    // there reaches the client at NextDocument.
    std::vector<PageWaiter*> wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The job was ended while the scanner was opening, and its waiters were already handled.
      if (job.cancel) return;
      job.state = JobState::Processing;
      if (job.start == StartResult::Pending) Decide(job, StartResult::Started, "", &wake);
    }
    for (PageWaiter* w : wake) w->Resume();
  }
  host::ScanGeometry g;
  if (!session_.StartScan(job.request.scan, &g, &error)) {
    session_.Close();  // opened afresh for the next job
    fail(error);
    return;
  }
  const std::string note = host::UnreachableRowsNote(g, job.request.scan.resolution);
  if (!note.empty()) Log(note);
  host::ImageInfo info;
  info.width = g.pixelsPerLine;
  info.height = g.lines;
  info.channels = g.channels;
  info.bitsPerSample = g.bitsPerSample;  // the JPEG encoder widens line art to grey
  info.resolution = job.request.resolution;
  // The encoder runs on a thread of its own, so the scanner is read while
  // the page is compressed; its bytes go to the job's buffer.
  auto sink = std::make_unique<JobSink>([this, &job](const uint8_t* data, size_t size) { return Push(job, data, size); });
  const host::ImageFormat format = job.request.pnm ? host::ImageFormat::Pnm : ImageFormatOf(job.request.format);
  auto encoder = host::EncodeOnThread(host::CreateImageEncoder(format, std::move(sink), options_.encoder));
  if (!encoder || !encoder->BeginPage(info, &error)) {
    session_.StopScan();
    fail(error.empty() ? "cannot start the page's encoder" : error);
    return;
  }

  // Lines in blocks of about 256 KB: small enough that a cancel or a
  // departed client stops the scan quickly, large enough to keep the
  // scanner streaming.
  const uint32_t block = std::clamp<uint32_t>((256u << 10) / std::max<uint32_t>(1, g.bytesPerLine), 1, 256);
  std::vector<uint8_t> lines(size_t{g.bytesPerLine} * std::min(block, g.lines));
  uint32_t done = 0;
  bool ok = true;
  while (ok && done < g.lines) {
    if (job.cancel) {
      ok = false;
      break;
    }
    const uint32_t n = std::min(block, g.lines - done);
    // After a failed read the session is closed, so the next job starts from a fresh open.
    if (!session_.ReadLines(lines.data(), n, &error)) {
      session_.StopScan();
      session_.Close();
      encoder.reset();
      fail(error);
      return;
    }
    // Converts in place: source and destination are the same buffer.
    host::ToStandardLines(g, true, lines.data(), n, lines.data());
    // Turns false when the sink has refused data, which ends the loop for a cancelled job too.
    ok = encoder->WriteRows(lines.data(), n, &error);
    done += n;
    job.linesRead = done;
  }
  session_.StopScan();
  // Finish comes before pageDone is set, because a reader that sees pageDone with an empty buffer
  // takes the page as ended.
  if (ok && !job.cancel) ok = encoder->EndPage(&error) && encoder->Finish(&error);
  // Done before mu_ is locked: the encoder's thread may be inside Push, which needs that mutex to
  // finish.
  encoder.reset();  // abandons an unfinished page; the encoder's thread ends
  std::vector<PageWaiter*> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // cancel is tested again under the lock, since the job may have been ended after the last
    // test.
    if (ok && !job.cancel) {
      job.pageDone = true;
      job.imagesCompleted = 1;
      Log("job " + job.uuid + ": page scanned");
    } else if (HoldsScanner(job)) {
      job.error = error.empty() ? "the page could not be delivered" : error;
      EndJob(job, JobState::Aborted, "AbortedBySystem", job.error, &wake);
    }
    // A reader that emptied the buffer is suspended and would get no further Push to wake it; it
    // has to come back to learn that the page is complete.
    if (job.waiter != nullptr) wake.push_back(job.waiter);
    job.waiter = nullptr;
  }
  for (PageWaiter* w : wake) w->Resume();
}

// Called from the encoder's side, and blocks while the buffer is full, which in turn slows the
// scan to the reader's pace. The limit is tested before adding, so one chunk may exceed it: with a
// limit of 1000 and 999 buffered, a chunk of 500 makes 1499. Returns false once the job has ended.
bool ScanService::Push(Job& job, const uint8_t* data, size_t size) {
  PageWaiter* waiter = nullptr;
  std::vector<PageWaiter*> expired;
  bool accepted = false;  // decided under the lock: Stop() writes stop_ under it
  {
    std::unique_lock<std::mutex> lock(mu_);
    while (!job.cancel && !stop_ && job.buffered >= options_.bufferLimit) {
      // The deadline applies only until a reader takes the page; after that a slow reader may keep
      // the scan waiting.
      if (!job.taken && Clock::now() >= job.deadline) {
        EndJob(job, JobState::Aborted, "AbortedBySystem", "its page was never fetched", &expired);
        break;
      }
      // Timed, because nothing signals the passing of the deadline.
      spaceCv_.wait_for(lock, std::chrono::milliseconds(200));
    }
    if (!job.cancel && !stop_) {
      job.chunks.emplace_back(data, data + size);
      job.buffered += size;
      waiter = job.waiter;
      job.waiter = nullptr;
      accepted = true;
    }
  }
  if (waiter != nullptr) waiter->Resume();
  for (PageWaiter* w : expired) w->Resume();
  return accepted;
}

ScanService::SubmitResult ScanService::Submit(const JobRequest& request, std::string* uuid) {
  auto job = std::make_shared<Job>();
  job->request = request;
  ScanParameterBlock block;
  std::string error;
  // The geometry is computed before the job is listed, so Progress and ImageInfo can use it while
  // the job is still queued.
  host::BuildScanParameters(request.scan, &block, &job->geometry, &error);
  job->created = Clock::now();
  job->deadline = job->created + options_.jobTimeout;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The test and the insertion below share one lock, so two simultaneous requests cannot both be
    // accepted.
    for (const auto& other : jobs_) {
      if (HoldsScanner(*other)) return SubmitResult::Busy;
    }
    job->uuid = NewUuid();
    jobs_.push_back(job);
    // Keep the newest finished jobs for the status document.
    size_t finished = 0;
    // The new job is Pending and not counted. With ten finished jobs, the loop below removes the
    // two oldest, starting from the front. Jobs still held by a reader are neither counted nor
    // removed.
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
      if (!HoldsScanner(**it) && !(*it)->taken) ++finished;
    }
    for (auto it = jobs_.begin(); it != jobs_.end() && finished > kKeptFinishedJobs;) {
      if (!HoldsScanner(**it) && !(*it)->taken) {
        it = jobs_.erase(it);
        --finished;
      } else {
        ++it;
      }
    }
    queue_.push_back(job);
    *uuid = job->uuid;
  }
  Log("job " + *uuid + ": " + Describe(request));
  workCv_.notify_all();
  return SubmitResult::Created;
}

// Hands the page to a single reader. It may be taken before the scan has begun; ReadPage then
// waits for the bytes.
ScanService::TakeResult ScanService::TakePage(const std::string& uuid, std::shared_ptr<Job>* out,
                                              DocumentFormat* format, std::string* message) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& job : jobs_) {
    if (job->uuid != uuid || job->refused) continue;
    if (job->taken || job->delivered || job->state == JobState::Completed ||
        job->state == JobState::Canceled) {
      *message = "the job has no further page";
      return TakeResult::NoMorePages;
    }
    // An error recorded by RunJob answers Failed; a job that merely expired has none and answers
    // NoMorePages.
    if (job->state == JobState::Aborted) {
      *message = job->error.empty() ? "the job has no further page" : "the scan failed: " + job->error;
      return job->error.empty() ? TakeResult::NoMorePages : TakeResult::Failed;
    }
    // Also ends the deadline's effect, and keeps Submit from trimming the job while it is being
    // read.
    job->taken = true;
    *out = job;
    *format = job->request.format;
    return TakeResult::Taken;
  }
  *message = "no such job";
  return TakeResult::NoSuchJob;
}

// Returns the number of bytes copied, 0 after suspending the waiter because nothing is ready, -1
// at the end of the page, and -2 when the page will not be completed.
long ScanService::ReadPage(Job& job, uint8_t* buffer, size_t size, PageWaiter* waiter) {
  std::lock_guard<std::mutex> lock(mu_);
  if (job.failed) return -2;
  size_t copied = 0;
  while (copied < size && !job.chunks.empty()) {
    std::vector<uint8_t>& front = job.chunks.front();
    // With chunks of 100 and 50 bytes and room for 120, the first chunk is copied and dropped,
    // then 20 bytes of the second, leaving frontOffset at 20 and buffered at 30.
    const size_t n = std::min(size - copied, front.size() - job.frontOffset);
    std::memcpy(buffer + copied, front.data() + job.frontOffset, n);
    copied += n;
    job.frontOffset += n;
    if (job.frontOffset == front.size()) {
      job.chunks.pop_front();
      job.frontOffset = 0;
    }
  }
  job.buffered -= copied;
  if (copied > 0) {
    spaceCv_.notify_all();
    return static_cast<long>(copied);
  }
  // Tested only when nothing was copied, so buffered bytes go out before the end is reported.
  if (job.pageDone) return -1;
  // Registered and suspended under the lock, so Push cannot resume the waiter before it is
  // suspended.
  job.waiter = waiter;
  waiter->Suspend();
  return 0;
}

// Must follow a successful TakePage once the reader is finished, whether or not it got everything;
// until then the job keeps blocking new ones.
void ScanService::ReleasePage(Job& job, bool complete) {
  std::vector<PageWaiter*> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before EndJob, which would otherwise put the departed reader on the wake list.
    job.waiter = nullptr;  // this reader, now gone
    if (complete && job.pageDone) {
      job.delivered = true;
      EndJob(job, JobState::Completed, "JobCompletedSuccessfully", "", &wake);
      Log("job " + job.uuid + ": page delivered");
    } else {
      // Has no effect on a job that was already cancelled or aborted.
      EndJob(job, JobState::Aborted, "AbortedBySystem", "the client left before the end of the page", &wake);
    }
    job.taken = false;
    job.chunks.clear();
    job.buffered = 0;
  }
  for (PageWaiter* w : wake) w->Resume();
}

// Returns true for a listed job that has already ended as well, but leaves its state alone.
bool ScanService::Cancel(const std::string& uuid) {
  std::vector<PageWaiter*> wake;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& job : jobs_) {
      if (job->uuid != uuid || job->refused) continue;
      found = true;
      EndJob(*job, JobState::Canceled, "JobCanceledByUser", "cancelled by the client", &wake);
    }
  }
  for (PageWaiter* w : wake) w->Resume();
  return found;
}

bool ScanService::Busy() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& job : jobs_) {
    if (HoldsScanner(*job)) return true;
  }
  return false;
}

std::vector<JobInfo> ScanService::Jobs() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JobInfo> out;
  const auto now = Clock::now();
  // Walks backwards so that the newest job comes first.
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const Job& job = **it;
    if (job.refused) continue;
    JobInfo info;
    info.uuid = job.uuid;
    info.state = job.state;
    info.reason = job.reason;
    info.ageSeconds = static_cast<unsigned>(std::chrono::duration_cast<std::chrono::seconds>(now - job.created).count());
    info.imagesCompleted = job.imagesCompleted;
    // One image is still due until the page has been delivered or has failed.
    info.imagesToTransfer = job.delivered || job.failed ? 0 : 1;
    out.push_back(info);
  }
  return out;
}

bool ScanService::Progress(const std::string& uuid, uint32_t* done, uint32_t* total) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& job : jobs_) {
    if (job->uuid != uuid || job->refused) continue;
    *done = job->linesRead;
    *total = job->geometry.lines;
    return true;
  }
  return false;
}

// Called on the worker without mu_, because it talks to the scanner and takes the lock itself.
void ScanService::PollPanel() {
  const bool open = session_.IsOpen();
  uint32_t button = 0, lamp = 0;
  bool lampKnown = false;
  if (open) {
    // Both registers latch or hold their state, so a press made while a
    // page was scanning is read here afterwards.
    if (!LD_GetNumBtnStatus(&button)) button = 0;
    lampKnown = LD_GetLampStatus(&lamp) != 0;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    panel_.open = open;
    // When the lamp cannot be read, the last known value stays.
    if (lampKnown) panel_.lampOn = lamp != 0;
    if (!open) panel_.lampOn = false;
  }
  // Called with mu_ released, so the listener may call Submit or KeepOpenUntil, which lock it.
  if (button >= 1 && button <= 3 && buttonListener_) buttonListener_(button);
}

ScanService::PanelState ScanService::Panel() {
  std::lock_guard<std::mutex> lock(mu_);
  return panel_;
}

// Wakes the worker so that a new time takes effect without waiting out its pause; a time already
// past leaves the normal hold time in charge.
void ScanService::KeepOpenUntil(Clock::time_point until) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    keepOpenUntil_ = until;
  }
  workCv_.notify_all();
}

// With expandLineart a line is reported as one byte per pixel: 2480 pixels of line art packed into
// 310 bytes are given as 2480.
bool ScanService::ImageInfo(const std::string& uuid, uint32_t* width, uint32_t* height,
                            uint32_t* bytesPerLine) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& job : jobs_) {
    if (job->uuid != uuid || job->refused) continue;
    *width = job->geometry.pixelsPerLine;
    *height = job->geometry.lines;
    *bytesPerLine = job->request.expandLineart ? job->geometry.pixelsPerLine : job->geometry.bytesPerLine;
    return true;
  }
  return false;
}

}  // namespace escl
