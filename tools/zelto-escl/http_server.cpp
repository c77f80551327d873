/*
 * Serves the eSCL protocol, a small status page and the optional web API over libmicrohttpd.
 * Handle is called repeatedly per request: it admits the request, gathers the body in a
 * RequestContext and then lets a Router pick the answer; Completed frees that context. While the
 * scan service has nothing ready, connections are suspended and resumed through the PageWaiter
 * interface. Beside this, Tracker lists the open connections under its own mutex, so that the
 * reaper thread and the start notice can cut those slow to send a request. The tracker must exist
 * before the daemon starts and outlast it.
 */
#include "tools/zelto-escl/http_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <microhttpd.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/zelto-escl/escl_documents.h"
#include "tools/zelto-escl/web_api.h"

namespace escl {

using Clock = std::chrono::steady_clock;

// Every open connection, so that one that takes too long to send its
// request (however slowly it trickles, which restarts libmicrohttpd's idle
// timer) is cut, and so that at the connection limit the one waiting
// longest for its request makes room for a new client. An entry lives from
// libmicrohttpd's start notice to its close notice, which comes before the
// socket is closed: while it is listed, shutdown() acts on that socket.
struct HttpServer::Tracker {
  struct Entry {
    MHD_socket fd;
    Clock::time_point since;  // the start, or the end of the last answer
    // True while the connection owes a request. Only such connections may be cut, so a long scan
    // being delivered is not disturbed.
    bool reading = true;      // no request being served
    // Set once the socket is shut down; the entry stays listed until the close notice, and the
    // flag keeps it from being counted or cut twice.
    bool cut = false;
  };
  // Guards the list, the entries' fields, `live` and `stop`. The limit and the timeout are set
  // before the daemon starts and not changed afterwards.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::vector<Entry*> entries;
  size_t live = 0;  // entries not cut
  size_t limit = 0;
  std::chrono::seconds headerTimeout{10};

  // With mu held.
  void Cut(Entry* e) {
    ::shutdown(e->fd, SHUT_RDWR);
    // The socket is shut down but not closed, as libmicrohttpd still owns the descriptor; it
    // notices the end and sends the close notice that removes the entry.
    e->cut = true;
    --live;
  }
};

namespace {

constexpr const char* kJobsPath = "/eSCL/ScanJobs";
constexpr const char* kBufferInfoPath = "/eSCL/ScanBufferInfo";
// Connections accepted past the limit, so that an idle one can be cut to
// make room rather than the new client refused.
constexpr unsigned kConnectionHeadroom = 64;

// Adds an entry when a connection starts and removes it when it closes. The entry is owned through
// the socket context, where MarkRequest finds it too.
void NotifyConnection(void* cls, MHD_Connection* connection, void** socketContext,
                      MHD_ConnectionNotificationCode code) {
  auto* tracker = static_cast<HttpServer::Tracker*>(cls);
  std::lock_guard<std::mutex> lock(tracker->mu);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // The socket context then stays null, which the close branch and MarkRequest both allow for.
    if (info == nullptr) return;
    auto* entry = new HttpServer::Tracker::Entry{info->connect_fd, Clock::now()};
    *socketContext = entry;
    // The newcomer is counted but not yet listed, so it cannot be chosen itself. With a limit of
    // 2, a third connection makes `live` 3 and cutting the oldest waiting one brings it back to 2.
    // If all others are being served, none is cut and the newcomer uses the headroom.
    if (++tracker->live > tracker->limit) {
      HttpServer::Tracker::Entry* oldest = nullptr;
      for (auto* e : tracker->entries) {
        if (e->reading && !e->cut && (oldest == nullptr || e->since < oldest->since)) oldest = e;
      }
      if (oldest != nullptr) tracker->Cut(oldest);
    }
    tracker->entries.push_back(entry);
    return;
  }
  auto* entry = static_cast<HttpServer::Tracker::Entry*>(*socketContext);
  if (code != MHD_CONNECTION_NOTIFY_CLOSED || entry == nullptr) return;
  tracker->entries.erase(std::find(tracker->entries.begin(), tracker->entries.end(), entry));
  // Cut has already subtracted a connection that it shut down.
  if (!entry->cut) --tracker->live;
  delete entry;
  *socketContext = nullptr;
}

// The connection's request is complete (`serving`), or its answer is sent.
void MarkRequest(HttpServer::Tracker* tracker, MHD_Connection* connection, bool serving) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return;
  auto* entry = static_cast<HttpServer::Tracker::Entry*>(info->socket_context);
  std::lock_guard<std::mutex> lock(tracker->mu);
  entry->reading = !serving;
  // A kept-alive connection gets the full header timeout again for its next request, counted from
  // the end of this answer.
  if (!serving) entry->since = Clock::now();
}

// How much of an oversized body, 1 MiB, is read and thrown away for the sake of a proper 413
// answer.
constexpr size_t kMaxDroppedBytes = 1u << 20;

// A connection suspended until the scan service decides.
class ConnectionWaiter final : public PageWaiter {
 public:
  explicit ConnectionWaiter(MHD_Connection* connection) : connection_(connection) {}
  // A suspended connection is neither polled nor timed out by libmicrohttpd. After Resume it calls
  // Handle again with the same request context.
  void Suspend() override { MHD_suspend_connection(connection_); }
  void Resume() override { MHD_resume_connection(connection_); }

 private:
  MHD_Connection* connection_;
};

// Lives from the first Handle call of a request to Completed and carries what must survive between
// the calls.
struct RequestContext {
  std::string body;
  // Once set it stays set; later pieces of the body are dropped even if they would fit.
  bool tooBig = false;
  size_t dropped = 0;
  // Not empty means that the job was already submitted, so a call after a resume does not submit
  // it again.
  std::string job;  // a POSTed job waiting for its start
  std::unique_ptr<ConnectionWaiter> waiter;
  // Handed to the web API by address, so that its state persists across the calls for one request.
  std::shared_ptr<WebRequestState> web;  // a request to the web page
};

// One page on its way to a client.
class PageReader final : public PageWaiter {
 public:
  PageReader(ScanService* service, std::shared_ptr<Job> job, MHD_Connection* connection)
      : service_(service), job_(std::move(job)), connection_(connection) {}
  void Suspend() override { MHD_suspend_connection(connection_); }
  void Resume() override { MHD_resume_connection(connection_); }

  // Called by libmicrohttpd whenever it can send more. -1 from the service ends the page, -2
  // breaks the connection off, and another value is passed on as the number of bytes written.
  static ssize_t Read(void* cls, uint64_t /*position*/, char* buffer, size_t size) {
    auto* self = static_cast<PageReader*>(cls);
    // Passes itself as the waiter, through which the service can suspend this connection until
    // more of the page is there.
    const long n = self->service_->ReadPage(*self->job_, reinterpret_cast<uint8_t*>(buffer), size, self);
    if (n == -1) {
      // Set at the regular end only, so that Free reports a page as incomplete after an error or
      // when the client went away.
      self->complete_ = true;
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    // The length was not announced, so a clean end here would make a truncated page look whole to
    // the client.
    if (n == -2) return MHD_CONTENT_READER_END_WITH_ERROR;
    return n;
  }
  // Runs when the response is destroyed, after success as well as failure, and is the one place
  // where the page is given back. The shared_ptr keeps the job alive until then.
  static void Free(void* cls) {
    auto* self = static_cast<PageReader*>(cls);
    self->service_->ReleasePage(*self->job_, self->complete_);
    delete self;
  }

 private:
  ScanService* service_;
  std::shared_ptr<Job> job_;
  MHD_Connection* connection_;
  bool complete_ = false;
};

// Takes over the caller's reference: queueing adds libmicrohttpd's own, so the response can be
// dropped here even while it is still being sent. If queueing fails, this destroys it.
MHD_Result Queue(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* contentType = "text/plain; charset=utf-8",
                 std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
  // The body is copied because callers pass temporaries, which are gone before the answer is sent.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value.c_str());
  return Queue(connection, status, response);
}

MHD_Result Text(MHD_Connection* connection, unsigned status, const std::string& message) {
  return Reply(connection, status, message + "\n");
}

// HTTP requires a 405 answer to name the permitted methods in Allow.
MHD_Result NotAllowed(MHD_Connection* connection, const char* allow) {
  return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "text/plain; charset=utf-8",
               {{MHD_HTTP_HEADER_ALLOW, allow}});
}

bool IsUuid(const std::string& text) {
  // The form is 8-4-4-4-12 hex digits in either case, which puts the dashes at 8, 13, 18 and 23.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast is needed because isxdigit is undefined for negative char values.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The Host header if it is a plain host[:port], for URLs in answers.
std::string RequestHost(MHD_Connection* connection) {
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  // An empty result makes Router::BaseUrl fall back to the server's own address.
  if (host == nullptr || *host == '\0' || std::strlen(host) > 255) return "";
  for (const char* p = host; *p != '\0'; ++p) {
    // The value is copied into URLs and the Location header, so only letters, digits and the
    // characters of a form like "[::1]:8080" pass. The loop ends before the terminator, which
    // strchr would otherwise match.
    if (!std::isalnum(static_cast<unsigned char>(*p)) && std::strchr(".-:[]", *p) == nullptr) return "";
  }
  return host;
}

// The single quote is not replaced, so the result suits element text and double-quoted attributes
// only.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Made on the stack for each call once the body is complete; what must last longer belongs in the
// RequestContext.
class Router {
 public:
  Router(HttpServer* server, MHD_Connection* connection, const std::string& method)
      : server_(server), service_(server->service()), connection_(connection), method_(method) {}

  MHD_Result Route(const std::string& url, RequestContext& request) {
    const bool get = method_ == MHD_HTTP_METHOD_GET || method_ == MHD_HTTP_METHOD_HEAD;
    // The web API sees the URL first and gets the tooBig flag along with the body. Without a web
    // API, its paths fall through to the eSCL routes.
    if (WebApi* web = server_->web(); web != nullptr && WebApi::Handles(url)) {
      return web->Handle(connection_, url, method_, request.body, request.tooBig, &request.web);
    }
    if (url == "/eSCL/ScannerCapabilities") {
      if (!get) return NotAllowed(connection_, "GET, HEAD");
      return Reply(connection_, MHD_HTTP_OK, CapabilitiesXml(service_->capabilities(), BaseUrl() + "/"),
                   "text/xml");
    }
    if (url == "/eSCL/ScannerStatus") {
      if (!get) return NotAllowed(connection_, "GET, HEAD");
      return Reply(connection_, MHD_HTTP_OK, StatusXml(service_->Busy(), service_->Jobs()), "text/xml");
    }
    if (url == kJobsPath) {
      if (method_ != MHD_HTTP_METHOD_POST) return NotAllowed(connection_, "POST");
      return CreateJob(request);
    }
    if (url == kBufferInfoPath) {
      if (method_ != MHD_HTTP_METHOD_PUT) return NotAllowed(connection_, "PUT");
      return BufferInfo(request);
    }
    const std::string prefix = std::string(kJobsPath) + "/";
    if (url.rfind(prefix, 0) == 0) {
      const std::string rest = url.substr(prefix.size());
      // Without a slash find gives npos and the whole rest is the id. Otherwise the id ends before
      // the slash and `tail` keeps it, as in "/NextDocument".
      const std::string uuid = rest.substr(0, rest.find('/'));
      const std::string tail = rest.size() > uuid.size() ? rest.substr(uuid.size()) : "";
      // Answers 404 for a malformed id before the service is asked.
      if (!IsUuid(uuid)) return Text(connection_, MHD_HTTP_NOT_FOUND, "no such job");
      if (tail.empty()) {
        if (method_ != MHD_HTTP_METHOD_DELETE) return NotAllowed(connection_, "DELETE");
        if (!service_->Cancel(uuid)) return Text(connection_, MHD_HTTP_NOT_FOUND, "no such job");
        return Text(connection_, MHD_HTTP_OK, "cancelled");
      }
      if (tail == "/NextDocument") {
        // HEAD is not accepted, unlike for the other documents: this route takes a page from the
        // job instead of just describing it.
        if (method_ != MHD_HTTP_METHOD_GET) return NotAllowed(connection_, "GET");
        return NextDocument(uuid);
      }
      if (tail == "/ScanImageInfo") {
        if (!get) return NotAllowed(connection_, "GET, HEAD");
        uint32_t width = 0, height = 0, bytesPerLine = 0;
        if (!service_->ImageInfo(uuid, &width, &height, &bytesPerLine)) {
          return Text(connection_, MHD_HTTP_NOT_FOUND, "no such job");
        }
        return Reply(connection_, MHD_HTTP_OK, ImageInfoXml(uuid, width, height, bytesPerLine), "text/xml");
      }
      return Text(connection_, MHD_HTTP_NOT_FOUND, "no such resource");
    }
    // Without an icon the path ends in the general 404 below.
    if (url == "/icon.png" && !server_->icon().empty()) {
      if (!get) return NotAllowed(connection_, "GET, HEAD");
      return Reply(connection_, MHD_HTTP_OK, server_->icon(), "image/png");
    }
    if (url == "/") {
      if (!get) return NotAllowed(connection_, "GET, HEAD");
      return Reply(connection_, MHD_HTTP_OK, AdminPage(), "text/html; charset=utf-8");
    }
    return Text(connection_, MHD_HTTP_NOT_FOUND, "no such resource");
  }

 private:
  std::string BaseUrl() const {
    // Prefers the host the client itself used, as that is an address it can reach; the listening
    // address may be a wildcard.
    const std::string host = RequestHost(connection_);
    return host.empty() ? server_->BaseUrl() : "http://" + host;
  }

  // The settings of a ScanJobs or ScanBufferInfo body, or the answer that
  // refuses them (queued; `refused` set).
  bool Settings(RequestContext& request, JobRequest* job, MHD_Result* refused) {
    // The order decides the answer: first the guard's verdict on the headers, then 413 for size,
    // 400 for a malformed document and 409 for settings the scanner does not offer.
    const RequestGuard::Verdict verdict = server_->guard().XmlBody(ViewOf(connection_, method_.c_str()));
    if (!verdict.ok()) {
      *refused = Text(connection_, verdict.status, verdict.message);
      return false;
    }
    if (request.tooBig) {
      *refused = Text(connection_, MHD_HTTP_CONTENT_TOO_LARGE, "the ScanSettings document is too large");
      return false;
    }
    ScanSettings settings;
    std::string error;
    if (!ParseScanSettings(request.body.data(), request.body.size(), &settings, &error)) {
      *refused = Text(connection_, MHD_HTTP_BAD_REQUEST, error);
      return false;
    }
    if (!ResolveSettings(settings, service_->capabilities(), job, &error)) {
      *refused = Text(connection_, MHD_HTTP_CONFLICT, error);
      return false;
    }
    return true;
  }

  // What a job of these settings would be, without starting one.
  MHD_Result BufferInfo(RequestContext& request) {
    JobRequest job;
    MHD_Result refused = MHD_NO;
    if (!Settings(request, &job, &refused)) return refused;
    ScanParameterBlock block;
    host::ScanGeometry g;
    std::string error;
    // Settings checked the region with the same call but did not keep the geometry, so it is
    // computed again here.
    if (!host::BuildScanParameters(job.scan, &block, &g, &error)) {
      return Text(connection_, MHD_HTTP_CONFLICT, "the scanner cannot scan this region: " + error);
    }
    // Widened line art takes one byte per pixel, so a line of 2550 pixels is 2550 bytes.
    const uint32_t bytesPerLine = job.expandLineart ? g.pixelsPerLine : g.bytesPerLine;
    return Reply(connection_, MHD_HTTP_OK, ScanBufferInfoXml(job, g.pixelsPerLine, g.lines, bytesPerLine),
                 "text/xml");
  }

  MHD_Result CreateJob(RequestContext& request) {
    // Reached again when the connection is resumed; the job exists by then and only its start is
    // still to be answered.
    if (!request.job.empty()) return JobStarted(request);
    JobRequest job;
    MHD_Result refused = MHD_NO;
    if (!Settings(request, &job, &refused)) return refused;
    std::string uuid;
    // Nothing is stored in the request in this case, so no job is left behind it. The client is
    // told to retry after 5 seconds.
    if (service_->Submit(job, &uuid) == ScanService::SubmitResult::Busy) {
      return Reply(connection_, MHD_HTTP_SERVICE_UNAVAILABLE, "the scanner is busy with another job\n",
                   "text/plain; charset=utf-8", {{MHD_HTTP_HEADER_RETRY_AFTER, "5"}});
    }
    request.job = uuid;
    // Kept in the request context because the service is given a plain pointer to it, which must
    // stay valid while the connection is suspended.
    request.waiter = std::make_unique<ConnectionWaiter>(connection_);
    return JobStarted(request);
  }

  // The answer to a POST once the scanner is the job's (or is refused): a
  // client learns of a job only when the scanner is really free for it.
  // Until then the connection is suspended and this is called again on
  // resume.
  MHD_Result JobStarted(RequestContext& request) {
    std::string message;
    switch (service_->JobStart(request.job, request.waiter.get(), &message)) {
      // Returning without a queued answer is allowed only because the connection is suspended;
      // Handle runs again after the resume.
      case ScanService::StartResult::Pending: return MHD_YES;
      case ScanService::StartResult::Started: break;
      // The scanner can still turn out to be taken after Submit accepted the job, hence a second
      // busy answer.
      case ScanService::StartResult::Busy:
        return Reply(connection_, MHD_HTTP_SERVICE_UNAVAILABLE, message + "\n", "text/plain; charset=utf-8",
                     {{MHD_HTTP_HEADER_RETRY_AFTER, "5"}});
      case ScanService::StartResult::Failed:
        return Text(connection_, MHD_HTTP_INTERNAL_SERVER_ERROR, "the scan could not start: " + message);
    }
    // The client finds its job through the Location header, which ends in "/eSCL/ScanJobs/" and
    // the id; the body is empty.
    return Reply(connection_, MHD_HTTP_CREATED, "", "text/plain; charset=utf-8",
                 {{MHD_HTTP_HEADER_LOCATION, BaseUrl() + kJobsPath + "/" + request.job}});
  }

  // Takes the job's next page and streams it while it is produced. A job without further pages
  // gets the same 404 as an unknown one, which tells the client to stop asking.
  MHD_Result NextDocument(const std::string& uuid) {
    std::shared_ptr<Job> job;
    std::string message;
    DocumentFormat format = DocumentFormat::Jpeg;
    switch (service_->TakePage(uuid, &job, &format, &message)) {
      case ScanService::TakeResult::Taken: break;
      case ScanService::TakeResult::NoSuchJob:
      case ScanService::TakeResult::NoMorePages: return Text(connection_, MHD_HTTP_NOT_FOUND, message);
      case ScanService::TakeResult::Failed: return Text(connection_, MHD_HTTP_INTERNAL_SERVER_ERROR, message);
    }
    const char* mime = MimeType(format);
    // Owned by the response from here on, whose free callback deletes it. Only when no response
    // could be created must Free be called by hand, which also gives the page back.
    auto* reader = new PageReader(service_, job, connection_);
    // The total size is not known at the start, so none is announced. Read fills blocks of up to
    // 65536 bytes.
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, &PageReader::Read, reader, &PageReader::Free);
    if (response == nullptr) {
      PageReader::Free(reader);
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, mime);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    return Queue(connection_, MHD_HTTP_OK, response);
  }

  // The model name comes from the scanner and is escaped before it enters the HTML; the state
  // names are fixed strings.
  std::string AdminPage() const {
    const Capabilities& caps = service_->capabilities();
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                       HtmlEscape(caps.makeAndModel) + "</title></head><body>\n<h1>" +
                       HtmlEscape(caps.makeAndModel) + "</h1>\n<p>eSCL scanner, " +
                       (service_->Busy() ? "scanning" : "idle") + ".</p>\n<ul>\n";
    for (const JobInfo& job : service_->Jobs()) {
      page += "<li>" + HtmlEscape(job.uuid) + ": " + JobStateName(job.state) + "</li>\n";
    }
    page += "</ul>\n<p><a href=\"/eSCL/ScannerCapabilities\">capabilities</a> &middot; "
            "<a href=\"/eSCL/ScannerStatus\">status</a></p>\n</body></html>\n";
    return page;
  }

  HttpServer* server_;
  ScanService* service_;
  MHD_Connection* connection_;
  std::string method_;
};

// libmicrohttpd calls this first with the headers alone, then once per piece of body, then with an
// upload size of zero, and once more after each resume. The null request context marks the first
// call.
MHD_Result Handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* upload, size_t* uploadSize, void** requestCls) {
  auto* server = static_cast<HttpServer*>(cls);
  auto* request = static_cast<RequestContext*>(*requestCls);
  if (request == nullptr) {
    // Stored at once, so that Completed frees it even when the request is refused below.
    request = new RequestContext;
    *requestCls = request;
    // Host and Origin, for every route, before a body is read.
    const RequestGuard::Verdict verdict = server->guard().Admit(ViewOf(connection, method));
    if (!verdict.ok()) return Text(connection, verdict.status, verdict.message);
    // A body announced as too large is refused before it is read.
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // A body of exactly 65536 bytes passes. A missing or unreadable length passes too, as the
    // pieces are counted again when they arrive.
    if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxSettingsBytes) {
      return Text(connection, MHD_HTTP_CONTENT_TOO_LARGE, "the ScanSettings document is too large");
    }
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    if (!request->tooBig && request->body.size() + *uploadSize <= kMaxSettingsBytes) {
      request->body.append(upload, *uploadSize);
    } else {
      // A body without a length that grows too large: read on (and drop)
      // to answer 413 at its end, up to a limit past which the connection
      // is simply closed.
      request->tooBig = true;
      request->body.clear();
      // Counts from the piece that first went over the limit; what had been kept before is not
      // included.
      request->dropped += *uploadSize;
      if (request->dropped > kMaxDroppedBytes) return MHD_NO;
    }
    *uploadSize = 0;
    // The upload size set to zero tells libmicrohttpd that the piece was consumed. The answer
    // waits for the call without data.
    return MHD_YES;
  }
  // The body is complete, so the header timeout and the cut at the limit no longer apply. Setting
  // this again after a resume changes nothing.
  MarkRequest(server->tracker(), connection, true);
  Router router(server, connection, method);
  return router.Route(url, *request);
}

void Completed(void* cls, MHD_Connection* connection, void** requestCls, MHD_RequestTerminationCode /*code*/) {
  // Runs however the request ended, also when the client broke off. The connection counts as
  // waiting again from now, and deleting the context frees the waiter.
  MarkRequest(static_cast<HttpServer*>(cls)->tracker(), connection, false);
  delete static_cast<RequestContext*>(*requestCls);
  *requestCls = nullptr;
}

bool IsWildcard(const ListenAddress& listen) { return listen.host == "0.0.0.0" || listen.host == "::"; }

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* address, std::string* error) {
  ListenAddress a;
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    // The length is tested before the character after the bracket is read.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "--listen must be ADDR:PORT or [IPV6]:PORT, not '" + text + "'";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.ipv6 = true;
  } else {
    // An IPv6 address without brackets also splits at its last colon: "::1:8080" leaves the host
    // "::1", which then fails as an IPv4 address.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      *error = "--listen must be ADDR:PORT, not '" + text + "'";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.empty()) host = "0.0.0.0";
  }
  unsigned char buffer[sizeof(in6_addr)];
  if (::inet_pton(a.ipv6 ? AF_INET6 : AF_INET, host.c_str(), buffer) != 1) {
    *error = "--listen: '" + host + "' is not an IP address";
    return false;
  }
  // The tests on length and digits come first so that stoul cannot throw. Port 0 is accepted and
  // lets the system choose one.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    *error = "--listen: the port must be a number from 0 to 65535, not '" + port + "'";
    return false;
  }
  a.host = host;
  a.port = static_cast<uint16_t>(std::stoul(port));
  *address = a;
  return true;
}

HttpServer::~HttpServer() { Stop(); }

// Expects a listen address that went through ParseListenAddress. The daemon keeps `this`, so the
// object must stay in place until Stop.
bool HttpServer::Start(const Options& options, std::string* error) {
  options_ = options;
  sockaddr_storage storage{};
  if (options.listen.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(options.listen.port);
    ::inet_pton(AF_INET6, options.listen.host.c_str(), &in6->sin6_addr);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(options.listen.port);
    ::inet_pton(AF_INET, options.listen.host.c_str(), &in4->sin_addr);
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  // [::] serves both families (IPV6_V6ONLY off); another IPv6 address only itself.
  if (options.listen.ipv6) flags |= options.listen.host == "::" ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
  // Created before the daemon, which gets a plain pointer to it and may report a connection as
  // soon as it runs.
  tracker_ = std::make_shared<Tracker>();
  tracker_->limit = options.connectionLimit;
  tracker_->headerTimeout = std::chrono::seconds(options.headerTimeoutSeconds);
  daemon_ = MHD_start_daemon(flags, options.listen.port, nullptr, nullptr, &Handle, this,
                             MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
                             MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options.idleTimeoutSeconds),
                             MHD_OPTION_CONNECTION_LIMIT,
                             static_cast<unsigned>(options.connectionLimit + kConnectionHeadroom),
                             MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(options.perClientLimit),
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(64 * 1024),
                             MHD_OPTION_NOTIFY_COMPLETED, &Completed, this,
                             MHD_OPTION_NOTIFY_CONNECTION, &NotifyConnection, tracker_.get(),
                             MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "cannot listen on " + options.listen.host + ":" + std::to_string(options.listen.port) +
             " (address in use, or not an address of this host)";
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  // With port 0 the real port is known only now. It is read back for the URLs and for the guard.
  port_ = info != nullptr && info->port != 0 ? info->port : options.listen.port;
  guard_.SetPort(port_);
  // Started last, so that a failed start has no thread to join.
  reaper_ = std::thread([this] { Reap(); });
  return true;
}

// Holds the mutex except while waiting. With a check every 250 ms and a timeout of 10 seconds, a
// slow connection is cut after roughly 10 to 10.25 seconds.
void HttpServer::Reap() {
  Tracker& t = *tracker_;
  std::unique_lock<std::mutex> lock(t.mu);
  while (!t.stop) {
    t.cv.wait_for(lock, std::chrono::milliseconds(250));
    const auto now = Clock::now();
    for (auto* e : t.entries) {
      // Cut leaves the list itself alone, so the loop stays valid; the entry is erased later by
      // the close notice, which needs this mutex.
      if (e->reading && !e->cut && now - e->since >= t.headerTimeout) t.Cut(e);
    }
  }
}

// Stops accepting new connections while the open ones go on. libmicrohttpd hands the listening
// socket over to the caller, so it is closed here.
void HttpServer::Quiesce() {
  if (daemon_ != nullptr) {
    const MHD_socket fd = MHD_quiesce_daemon(daemon_);
    if (fd != MHD_INVALID_SOCKET) ::close(fd);
  }
}

// May be called more than once, as the destructor does after an explicit stop; both parts check
// whether there is still something to end.
void HttpServer::Stop() {
  if (reaper_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(tracker_->mu);
      // Set under the mutex, so the reaper cannot miss it between its test and its wait.
      tracker_->stop = true;
    }
    tracker_->cv.notify_all();
    reaper_.join();
  }
  if (daemon_ != nullptr) {
    // Connections still open are closed here and send their close notices, so the tracker is kept.
    // libmicrohttpd requires suspended connections to be resumed before this call.
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
}

std::vector<std::string> HttpServer::BaseUrls() const {
  // A specific address has one URL. A wildcard is expanded into one for each usable address of the
  // host's interfaces.
  if (!IsWildcard(options_.listen)) return {BaseUrl()};
  std::vector<std::string> loopback, others;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      const int family = i->ifa_addr->sa_family;
      if (family != AF_INET && !(family == AF_INET6 && options_.listen.ipv6)) continue;
      char text[INET6_ADDRSTRLEN] = "";
      std::string url;
      if (family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        url = std::string("http://") + text + ":" + std::to_string(port_);
      } else {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;  // needs the interface in the URL
        ::inet_ntop(AF_INET6, &a, text, sizeof text);
        url = std::string("http://[") + text + "]:" + std::to_string(port_);
      }
      auto& to = (i->ifa_flags & IFF_LOOPBACK) != 0 ? loopback : others;
      if (std::find(to.begin(), to.end(), url) == to.end()) to.push_back(url);
    }
    ::freeifaddrs(list);
  }
  // IPv4 loopback first: what a client on this host tries first.
  const auto v6 = [](const std::string& url) { return url.find('[') != std::string::npos; };
  // Only IPv6 URLs contain a bracket, which is what the test looks for. The stable sort keeps the
  // system's order within each family.
  std::stable_sort(loopback.begin(), loopback.end(),
                   [&](const std::string& a, const std::string& b) { return !v6(a) && v6(b); });
  loopback.insert(loopback.end(), others.begin(), others.end());
  // Covers a failed or empty interface listing, so the result has at least one URL.
  if (loopback.empty()) loopback.push_back(BaseUrl());
  return loopback;
}

std::string HttpServer::BaseUrl() const {
  std::string host = options_.listen.host;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (options_.listen.ipv6) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port_);
}

}  // namespace escl
