// The browser page of zelto-escl and the small JSON API behind it: status,
// preview, a scan job with its progress, cancel, the session's pages and
// their PDF. Scans go through the same ScanService as eSCL, so one client
// at a time has the scanner.
//
// Who may do what:
// - Every request must name this server in Host (an IP address, localhost
//   or this host's name), so a page of another site cannot reach the API
//   through a DNS name of its own.
// - A browser session is a random id in an HttpOnly, SameSite=Strict
//   cookie; its pages are its own. Requests that change anything also
//   carry the session's token (X-Zelto-Token, from GET /api/session) and,
//   when they have one, an Origin of this server.
// - With an access token (a server reachable from a network), a session
//   logs in with it before the API does anything for it.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/zelto-escl/page_store.h"
#include "tools/zelto-escl/scan_service.h"

namespace escl {

// The state of one request to the web page, kept by the HTTP server from
// call to call (a request waiting for the scanner or for an encoder).
struct WebRequestState;

class WebApi {
 public:
  struct Options {
    std::string accessToken;  // empty: no login
    std::string hostname;     // this host's name, also accepted in Host
    size_t maxSessions = 64;
    std::chrono::minutes buttonArmTime{15};  // "button scans the next page" lasts this long unused
  };

  WebApi(ScanService* service, PageStore* store, Options options);
  ~WebApi();
  // Ends the render thread and waits for the page readers; after the scan
  // service has stopped (which ends every job), before the HTTP server.
  void Stop();

  // Whether `url` is the page's: "/", its files, or /api/...
  static bool Handles(const std::string& url);
  MHD_Result Handle(MHD_Connection* connection, const std::string& url, const std::string& method,
                    const std::string& body, bool bodyTooBig, std::shared_ptr<WebRequestState>* state);

  struct Session;
  struct WebJob;
  struct Response;

 private:
  class Request;
  friend class Request;

  std::shared_ptr<Session> FindSession(const std::string& id);
  std::shared_ptr<Session> NewSession(bool authed);
  // Starts a scan for `session` (the preview, or a page with `settings`);
  // `decided` runs once the scanner took it or refused it.
  bool StartJob(const std::shared_ptr<Session>& session, bool preview, const JobRequest& request,
                host::ImageFormat format, int quality, std::function<void(const Response&)> decided,
                Response* refusal);
  void RunJob(std::shared_ptr<Session> session, std::shared_ptr<WebJob> job,
              std::function<void(const Response&)> decided);
  void OnButton(unsigned button);
  void Defer(std::function<void()> task);
  void RenderLoop();

  ScanService* service_;
  PageStore* store_;
  Options options_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<WebJob> active_;  // the web page's job that has or waits for the scanner
  struct Runner {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Runner> runners_;
  std::string armedSession_;  // whose next page the scanner's button 1 scans
  std::chrono::steady_clock::time_point armedUntil_{};
  unsigned buttonPresses_ = 0, lastButton_ = 0;
  std::chrono::system_clock::time_point lastButtonAt_{};
  std::string lastFailure_;  // the scanner's last failure to open, when not busy
  unsigned failedLogins_ = 0;
  std::chrono::steady_clock::time_point loginWindow_{};

  std::mutex renderMu_;
  std::condition_variable renderCv_;
  std::deque<std::function<void()>> renderQueue_;
  bool stopping_ = false;
  std::thread renderThread_;
};

}  // namespace escl
