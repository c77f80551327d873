// The scanner behind the eSCL server: one worker thread owns the host
// session and makes every library call (the library keeps one driver state
// per process), one job holds the scanner at a time, and a job's page is
// handed to its reader through a bounded buffer as it is scanned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/hostlib/image_encoder.h"
#include "tools/hostlib/scan_session.h"
#include "tools/zelto-escl/escl_documents.h"
#include "tools/zelto-escl/escl_settings.h"

namespace escl {

// The 16 bytes as a UUID's text, after setting its version (4 random, 8
// built here from a name) and the RFC 4122 variant in them.
std::string UuidText(uint8_t bytes[16], unsigned version);

// The scanner's serial number as clients see it: the scanner reports none,
// so it is derived from the scanner's UUID and is as stable as that.
std::string SerialNumberFor(const std::string& uuid);

// The reader of a page, told when bytes arrive while it waits.
class PageWaiter {
 public:
  virtual ~PageWaiter() = default;
  // Called with the service's lock held, when the reader finds no bytes:
  // the reader must stop asking until Resume.
  virtual void Suspend() = 0;
  // Called without the lock, once after each Suspend.
  virtual void Resume() = 0;
};

struct Job;

class ScanService {
 public:
  struct Options {
    host::DeviceAddress device;
    std::string uuid;
    // An accepted job whose page nobody starts to fetch in this time is
    // dropped and frees the scanner.
    std::chrono::milliseconds jobTimeout{std::chrono::seconds(60)};
    size_t bufferLimit = 8u << 20;  // page bytes held for a slow reader
    // How long the scanner stays open after a job, for the next one.
    std::chrono::milliseconds holdTime{std::chrono::seconds(5)};
    // How long the lamp stays lit after a job while the scanner is held;
    // closing the scanner at the end of the hold switches it off anyway.
    std::chrono::milliseconds lampTime{std::chrono::seconds(30)};
    host::EncoderOptions encoder;  // PNG level, JPEG quality
  };

  ScanService();
  ~ScanService();

  // Starts the worker, opens the scanner and reads its ability record.
  bool Start(const Options& options, std::string* error);
  // Cancels every job, closes the scanner and ends the worker.
  void Stop();

  const Capabilities& capabilities() const { return caps_; }

  enum class SubmitResult { Created, Busy };
  SubmitResult Submit(const JobRequest& request, std::string* uuid);
  // How a submitted job's start went: Pending (the waiter is suspended and
  // resumed once it is known), Started (the scanner is open for it), Busy
  // (another program has the scanner; the job is dropped), Failed
  // (`message` says why).
  enum class StartResult { Pending, Started, Busy, Failed };
  StartResult JobStart(const std::string& uuid, PageWaiter* waiter, std::string* message);

  // Takes the page of job `uuid` for one reader.
  enum class TakeResult { Taken, NoSuchJob, NoMorePages, Failed };
  TakeResult TakePage(const std::string& uuid, std::shared_ptr<Job>* job, DocumentFormat* format,
                      std::string* message);
  // Copies page bytes: > 0 bytes copied; 0 none yet (waiter suspended);
  // -1 the page is complete; -2 the page failed (cancelled, scanner error).
  long ReadPage(Job& job, uint8_t* buffer, size_t size, PageWaiter* waiter);
  // The reader is gone: `complete` when it reached the page's end; else the
  // client left in the middle and the scan stops.
  void ReleasePage(Job& job, bool complete);

  // DELETE of a job: false if there is no such job.
  bool Cancel(const std::string& uuid);

  bool Busy();
  std::vector<JobInfo> Jobs();
  // Lines of job `uuid` read from the scanner so far, of `total`.
  bool Progress(const std::string& uuid, uint32_t* done, uint32_t* total);

  // The front panel and lamp, read while the server has the scanner open.
  struct PanelState {
    bool open = false;    // the server has the scanner open now
    bool lampOn = false;  // as last read while open
    std::string heldBy;   // why the last open was refused (another program's hold), else empty
  };
  PanelState Panel();
  // Called on the worker thread for each number button press (1..3) read
  // while the scanner is open; set before Start.
  void SetButtonListener(std::function<void(unsigned button)> listener) { buttonListener_ = std::move(listener); }
  // Keeps the scanner open (so its buttons are read) until `until`, opening
  // it now if it is free.
  void KeepOpenUntil(std::chrono::steady_clock::time_point until);
  bool ImageInfo(const std::string& uuid, uint32_t* width, uint32_t* height, uint32_t* bytesPerLine);

 private:
  void Run();
  void RunJob(const std::shared_ptr<Job>& job);
  bool OpenScanner(std::string* error);
  bool Push(Job& job, const uint8_t* data, size_t size);
  // With mu_ held: ends a job that holds the scanner; adds the waiters to
  // resume (after mu_ is released) to `wake`.
  void EndJob(Job& job, JobState state, const char* reason, const std::string& why,
              std::vector<PageWaiter*>* wake);
  void Decide(Job& job, StartResult result, const std::string& message, std::vector<PageWaiter*>* wake);
  void ExpireUnfetched(std::unique_lock<std::mutex>& lock);
  void PollPanel();
  static bool HoldsScanner(const Job& job);

  Options options_;
  Capabilities caps_;
  host::Session session_;  // worker thread only
  bool traceChosen_ = false;
  std::thread worker_;

  std::mutex mu_;
  std::condition_variable workCv_;   // the worker: a job queued, or stop
  std::condition_variable spaceCv_;  // the worker: buffer space, or cancel
  std::condition_variable startCv_;
  bool started_ = false, startOk_ = false;
  std::string startError_;
  bool stop_ = false;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::shared_ptr<Job>> jobs_;  // newest last; a few finished ones kept for status
  PanelState panel_;
  std::chrono::steady_clock::time_point keepOpenUntil_{};
  std::function<void(unsigned)> buttonListener_;
};

}  // namespace escl
