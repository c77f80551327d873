/*
 * Serves the scanner's web page and its JSON API on libmicrohttpd connections, as one more client
 * of the scan service. Handle gives each request to a short-lived Request, which checks host,
 * origin, session and token in that order before it acts. Slow answers leave the connection
 * suspended: a job's own thread (RunJob) or the one render thread stores the Response in the
 * WebRequestState and resumes the connection, and the next Handle call sends it. Sessions, the
 * active job, the armed button and the login counter are shared under mu_; the render queue has
 * its own lock, renderMu_.
 */
#include "tools/zelto-escl/web_api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "tools/hostlib/scan_request.h"
#include "tools/zelto-escl/web_assets.h"

namespace escl {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// JSON bodies of the API are a few hundred bytes; anything near this is
// not from the page.
constexpr size_t kMaxBodyBytes = 16 * 1024;
// The cookie names the session, and the header repeats that session's token. Past the session and
// login routes, a request other than GET or HEAD needs both.
constexpr const char* kCookie = "zelto_session";
constexpr const char* kTokenHeader = "X-Zelto-Token";
constexpr uint32_t kThumbnailBox = 240;
constexpr unsigned kPreviewResolution = 75;
// Counted for the whole server, not per session or client, since the counter is a member of
// WebApi.
constexpr unsigned kMaxLoginFailuresPerMinute = 20;

// With a default of 'none', a kind of content not listed here is blocked by the browser. 'self'
// without 'unsafe-inline' also rules out inline scripts and styles, so the page has to load both
// as assets. The blob: source lets it show pictures that its script fetched.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Returns two hex digits per byte. One draw from the device supplies four bytes, lowest first, and
// the inner bound cuts the last draw short: 16 bytes take four draws and give 32 digits, 6 bytes
// take two draws and use 4 + 2 bytes. The lock is needed because the device is shared by the
// threads that create sessions.
std::string RandomHex(size_t bytes) {
  static std::mutex mu;
  static std::random_device device;
  std::lock_guard<std::mutex> lock(mu);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; i += 4) {
    const uint32_t v = device();
    for (size_t k = 0; k < 4 && i + k < bytes; ++k) {
      const uint8_t b = static_cast<uint8_t>(v >> (8 * k));
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

// Compares secrets in time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR of two equal bytes is 0, so diff ends at 0 just when each pair matches. Collecting the
  // differences, rather than returning at the first one, keeps the loop's length the same for any
  // content.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string Lower(std::string s) {
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 is
  // where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Null when the request does not carry the header; callers have to test for it.
const char* Header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// The host part of a Host header ("name", "1.2.3.4", "[::1]"), lower case,
// or empty when the header is not a plain host[:port].
std::string HostName(const char* host) {
  if (host == nullptr || *host == '\0' || std::strlen(host) > 255) return "";
  std::string h = Lower(host);
  // Refuses anything outside the letters, digits and punctuation of a host and port, such as '/',
  // '@' or a space, before the text is taken apart.
  for (char c : h) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(".-:[]", c) == nullptr) return "";
  }
  // An IPv6 address has colons of its own, so the port is looked for after the closing bracket:
  // "[::1]:8080" leaves ":8080" as the rest and returns "[::1]". A rest that does not begin with a
  // colon, or is a colon alone, makes the header invalid.
  if (h[0] == '[') {
    const auto close = h.find(']');
    if (close == std::string::npos) return "";
    const std::string rest = h.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return "";
    return h.substr(0, close + 1);
  }
  // The first colon ends the name: "scanner.local:8080" gives "scanner.local". An IPv6 address
  // without brackets, "::1", is cut to an empty string, which AllowedHost refuses.
  const auto colon = h.find(':');
  return colon == std::string::npos ? h : h.substr(0, colon);
}

// Looks at the brackets or the characters alone and does not parse the address; HostName has
// already limited what can be in the string.
bool IsIpLiteral(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return true;
}

const char* ModeName(const host::ImageInfo& info) {
  // The bit depth is tested first because a one-bit page also has one channel and would otherwise
  // be called Gray.
  if (info.bitsPerSample == 1) return "Lineart";
  return info.channels == 3 ? "Color" : "Gray";
}

const char* Extension(host::ImageFormat format) {
  switch (format) {
    case host::ImageFormat::Jpeg: return "jpg";
    case host::ImageFormat::Tiff: return "tif";
    case host::ImageFormat::Pdf: return "pdf";
    default: return "png";
  }
}

// The match is exact, so "jpg" and "PNG" are not known names. On false, *format is left as it was.
bool ParseFormat(const std::string& name, host::ImageFormat* format) {
  static const std::pair<const char*, host::ImageFormat> kFormats[] = {
      {"png", host::ImageFormat::Png}, {"jpeg", host::ImageFormat::Jpeg},
      {"tiff", host::ImageFormat::Tiff}, {"pdf", host::ImageFormat::Pdf}};
  for (const auto& [n, f] : kFormats) {
    if (name == n) {
      *format = f;
      return true;
    }
  }
  return false;
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r writes into the caller's struct, where gmtime would share a static one between
  // threads. The Z at the end of the format is right because the fields are UTC.
  gmtime_r(&s, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A waiter for the scan service that a plain thread blocks on.
class ThreadWaiter final : public PageWaiter {
 public:
  void Suspend() override { suspended_ = true; }  // called with the service's lock held
  // Notifies with mu_ still held: the waiter lives on RunJob's stack, and if the lock were
  // released first, Wait could return and the object be gone before notify_all ran.
  void Resume() override {
    std::lock_guard<std::mutex> lock(mu_);
    suspended_ = false;
    cv_.notify_all();
  }
  // Resume may come before the thread gets here. The flag is then already false and the wait
  // returns at once, so no wake-up is lost; the predicate also absorbs spurious ones.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !suspended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool suspended_ = false;
};

}  // namespace

// An answer kept apart from the connection, so that another thread can build it and Handle can
// send it later. Error fills `code` and `message` beside the JSON body because RunJob copies them
// into the job, where Status reports them.
struct WebApi::Response {
  unsigned status = MHD_HTTP_OK;
  std::string code, message;  // of an error
  std::string body;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// Held by shared_ptr because a request or a running job may still use a session after NewSession
// has dropped it from the map.
struct WebApi::Session {
  std::string id;
  std::string token;  // sent back in X-Zelto-Token
  bool authed = false;
  Clock::time_point lastUse;
  std::shared_ptr<WebJob> job;  // the latest
  // The settings of the last page scanned, for the scanner's button.
  bool haveLast = false;
  // StartJob sets these for a page but not for a preview, so the button repeats the last real page
  // even if a preview came after it.
  JobRequest last;
  host::ImageFormat lastFormat = host::ImageFormat::Png;
  int lastQuality = 85;
};

// One scan started from the page or by the button. StartJob fills the fields from uuid to info
// before it publishes the job, and they do not change afterwards, so RunJob reads them without a
// lock.
struct WebApi::WebJob {
  std::string uuid;
  bool preview = false;
  host::ImageFormat format = host::ImageFormat::Png;
  int quality = 85;
  host::ImageInfo info;
  // Guarded by WebApi::mu_.
  std::string state = "starting";  // starting, scanning, done, failed, cancelled
  // Set by Cancel. It makes RunJob's `finish` record the failure that follows as "cancelled" and
  // drop its error text.
  bool cancelRequested = false;
  std::string errorCode, errorMessage;
  // 0 means no page has been stored; JobJson then leaves "page" out.
  uint64_t pageId = 0;
  Response refusal;  // when the scanner refused the job
};

// Carries an answer across the suspension of a connection. It starts with `waiting` false; Suspend
// sets `waiting` and clears `ready`; the thread that has the answer stores it and sets `ready`;
// Handle then clears `waiting` and sends it.
struct WebRequestState {
  std::mutex mu;
  bool waiting = false;  // the connection is suspended for `response`
  bool ready = false;
  WebApi::Response response;
};

namespace {

WebApi::Response Json(unsigned status, const json& value) {
  WebApi::Response r;
  r.status = status;
  r.body = value.dump();
  return r;
}

WebApi::Response Error(unsigned status, const char* code, const std::string& message) {
  WebApi::Response r = Json(status, json{{"error", code}, {"message", message}});
  r.code = code;
  r.message = message;
  return r;
}

// The page's words for a store that cannot take a page.
WebApi::Response StoreError(PageStore::Error error, const PageStore::Limits& limits) {
  // A store that is out of room answers 507 with advice the user can act on, and any other error
  // answers 500. The shift by 20 turns bytes into megabytes of 1048576 bytes: 268435456 is shown
  // as 256.
  switch (error) {
    case PageStore::Error::TooMany:
      return Error(MHD_HTTP_INSUFFICIENT_STORAGE, "store_full",
                   "This session holds the most pages the server keeps (" + std::to_string(limits.maxItems) +
                       "). Save or delete some pages first.");
    case PageStore::Error::Full:
      return Error(MHD_HTTP_INSUFFICIENT_STORAGE, "store_full",
                   "The server's page store is full (" + std::to_string(limits.maxBytes >> 20) +
                       " MB). Save or delete some pages first, or scan at a lower resolution.");
    case PageStore::Error::Disk:
      return Error(MHD_HTTP_INSUFFICIENT_STORAGE, "disk_full",
                   "The server's disk is full: the page could not be kept.");
    default:
      return Error(MHD_HTTP_INTERNAL_SERVER_ERROR, "io", "The server could not write the page.");
  }
}

MHD_Result Send(MHD_Connection* connection, const WebApi::Response& r) {
  // The body has to be copied: most callers pass a Response that is destroyed soon after this
  // returns, while the library may still be sending it.
  MHD_Response* response =
      MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.type.c_str());
  bool cache = false;
  for (const auto& [name, value] : r.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
    if (name == MHD_HTTP_HEADER_CACHE_CONTROL) cache = true;
  }
  // Answers are not cached unless the Response brought its own Cache-Control, as assets and
  // pictures do. Scans and tokens therefore stay out of the browser's cache by default.
  if (!cache) MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Cross-Origin-Resource-Policy", "same-origin");
  const MHD_Result result = MHD_queue_response(connection, r.status, response);
  // Gives up this function's reference; a queued response is kept alive by the connection until it
  // has been sent.
  MHD_destroy_response(response);
  return result;
}

// Reads the typed fields of a JSON body, with the page's words for the
// first one that is wrong.
class Fields {
 public:
  // Keeps a reference, not a copy, so the JSON object must outlive this reader.
  explicit Fields(const json& object) : object_(object) {}
  bool String(const char* name, std::string* out, bool required) {
    const auto it = object_.find(name);
    if (it == object_.end()) return Missing(name, required);
    if (!it->is_string() || it->get_ref<const std::string&>().size() > 64) return Wrong(name, "a short text");
    *out = it->get<std::string>();
    return true;
  }
  // Takes whole numbers as well, so 10 and 10.0 are both accepted for a length in millimetres.
  bool Number(const char* name, double* out, bool required) {
    const auto it = object_.find(name);
    if (it == object_.end()) return Missing(name, required);
    if (!it->is_number() || !std::isfinite(it->get<double>())) return Wrong(name, "a number");
    *out = it->get<double>();
    return true;
  }
  // A number written with a fraction is stored as floating point by the JSON library, so 300.0 is
  // refused here although 300 is accepted.
  bool Integer(const char* name, long* out, bool required) {
    const auto it = object_.find(name);
    if (it == object_.end()) return Missing(name, required);
    if (!it->is_number_integer()) return Wrong(name, "a whole number");
    *out = it->get<long>();
    return true;
  }
  bool Bool(const char* name, bool* out, bool required) {
    const auto it = object_.find(name);
    if (it == object_.end()) return Missing(name, required);
    if (!it->is_boolean()) return Wrong(name, "true or false");
    *out = it->get<bool>();
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  // An absent optional field counts as success and leaves *out untouched, so the caller's initial
  // value is the default. A required one records the error text.
  bool Missing(const char* name, bool required) {
    if (required) error_ = std::string("The request lacks '") + name + "'.";
    return !required;
  }
  bool Wrong(const char* name, const char* what) {
    error_ = std::string("'") + name + "' must be " + what + ".";
    return false;
  }
  const json& object_;
  std::string error_;
};

}  // namespace

// One request to the page or the API.
class WebApi::Request {
 public:
  // The url, method and body are kept as references, which is enough because the object lives for
  // one Handle call. Work that runs later must copy what it needs and must not capture `this`.
  Request(WebApi* api, MHD_Connection* connection, const std::string& url, const std::string& method,
          const std::string& body, bool tooBig, WebRequestState* state)
      : api_(api), connection_(connection), url_(url), method_(method), body_(body), tooBig_(tooBig),
        state_(state) {}

  MHD_Result Run() {
    const std::string host = HostName(Header(connection_, MHD_HTTP_HEADER_HOST));
    // Comes before even the static files. If a foreign domain name resolved to this server, the
    // browser would take page and API for that site's own, so an unknown name gets 421 and nothing
    // else.
    if (!AllowedHost(host)) {
      return Send(connection_, Error(421, "wrong_host", "This server does not answer for that host name."));
    }
    host_ = host;
    if (const WebAsset* asset = FindWebAsset(url_)) return Asset(*asset);
    if (url_.rfind("/api/", 0) != 0) return Send(connection_, Error(MHD_HTTP_NOT_FOUND, "not_found", "No such page."));
    Response r = Api();
    // The connection is suspended, and another thread may already have resumed it, so nothing may
    // be queued here: the Response in `r` is an empty placeholder.
    if (deferred_) return MHD_YES;
    return Send(connection_, r);
  }

 private:
  // HEAD is treated as GET throughout; the library itself leaves the body out of a HEAD answer.
  bool Get() const { return method_ == MHD_HTTP_METHOD_GET || method_ == MHD_HTTP_METHOD_HEAD; }

  bool AllowedHost(const std::string& host) const {
    if (host.empty()) return false;
    if (IsIpLiteral(host) || host == "localhost") return true;
    // With the hostname set to "Scanner", both "scanner" and "scanner.local" are accepted, each
    // compared in lower case. With no hostname set, just addresses and localhost work.
    const std::string name = Lower(api_->options_.hostname);
    return !name.empty() && (host == name || host == name + ".local");
  }

  MHD_Result Asset(const WebAsset& asset) {
    if (!Get()) return Send(connection_, Error(MHD_HTTP_METHOD_NOT_ALLOWED, "method", "Only GET is allowed here."));
    Response r;
    r.type = asset.type;
    // Revalidated on each load (the files change with the server), and
    // answered 304 while they have not.
    r.headers = {{MHD_HTTP_HEADER_ETAG, asset.etag}, {MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache"}};
    const char* match = Header(connection_, MHD_HTTP_HEADER_IF_NONE_MATCH);
    // A substring search, since If-None-Match may hold a list of tags or one with a W/ prefix. The
    // 304 repeats the ETag and carries no body.
    if (match != nullptr && std::strstr(match, asset.etag) != nullptr) {
      r.status = MHD_HTTP_NOT_MODIFIED;
      return Send(connection_, r);
    }
    r.body.assign(reinterpret_cast<const char*>(asset.data), asset.size);
    return Send(connection_, r);
  }

  // A page of another site may make the browser send a request here (a
  // form, an image): such requests are refused before anything is done.
  bool CrossSite() const {
    // Clients that do not send this header are not refused by it. The value "none" stands for a
    // request the user made directly, such as a typed address or a bookmark.
    const char* site = Header(connection_, "Sec-Fetch-Site");
    if (site != nullptr && std::strcmp(site, "same-origin") != 0 && std::strcmp(site, "none") != 0) return true;
    const char* origin = Header(connection_, "Origin");
    if (origin != nullptr && Lower(origin) != "http://" + Lower(Header(connection_, MHD_HTTP_HEADER_HOST))) {
      return true;
    }
    return false;
  }

  Response Api() {
    if (tooBig_ || body_.size() > kMaxBodyBytes) {
      return Error(MHD_HTTP_CONTENT_TOO_LARGE, "too_large", "The request is too large.");
    }
    const bool changes = !Get();
    if (CrossSite()) {
      return Error(MHD_HTTP_FORBIDDEN, "cross_origin", "Requests from other sites are refused.");
    }
    api_->store_->Expire();
    const char* cookie = MHD_lookup_connection_value(connection_, MHD_COOKIE_KIND, kCookie);
    session_ = cookie != nullptr ? api_->FindSession(cookie) : nullptr;
    // An empty access token in the options turns the login off.
    const bool needLogin = !api_->options_.accessToken.empty();

    if (url_ == "/api/session") {
      if (!Get()) return NotAllowed();
      // Without an access token, the first visit gets a session at once. With one, none is made
      // here: the answer says "login": true and Login creates the session.
      if (session_ == nullptr && !needLogin) session_ = api_->NewSession(true);
      json answer = {{"login", needLogin && (session_ == nullptr || !session_->authed)}};
      Response r;
      if (session_ != nullptr) {
        answer["token"] = session_->token;
        // The cookie is set again on each call, also for a session that already exists, and the
        // token goes into the body because script cannot read an HttpOnly cookie.
        r.headers.push_back({"Set-Cookie", CookieFor(*session_)});
      }
      r.body = answer.dump();
      return r;
    }
    if (url_ == "/api/login") {
      if (method_ != MHD_HTTP_METHOD_POST) return NotAllowed();
      return Login();
    }
    // The gate for the routes below: past this point session_ is not null, and the handlers use it
    // without a test.
    if (session_ == nullptr || (needLogin && !session_->authed)) {
      return Error(MHD_HTTP_UNAUTHORIZED, "login",
                   needLogin ? "Enter the server's access token to use the scanner."
                             : "The page's session has ended: reload the page.");
    }
    // Requests that only read pass with the cookie alone, because an image element or a download
    // link cannot add a header of its own.
    if (changes) {
      const char* token = Header(connection_, kTokenHeader);
      if (token == nullptr || !SameSecret(token, session_->token)) {
        return Error(MHD_HTTP_FORBIDDEN, "token", "The page's session has ended: reload the page.");
      }
    }

    if (url_ == "/api/status") return Get() ? Status() : NotAllowed();
    if (url_ == "/api/preview") return method_ == MHD_HTTP_METHOD_POST ? Scan(true) : NotAllowed();
    if (url_ == "/api/scan") return method_ == MHD_HTTP_METHOD_POST ? Scan(false) : NotAllowed();
    if (url_ == "/api/cancel") return method_ == MHD_HTTP_METHOD_POST ? Cancel() : NotAllowed();
    if (url_ == "/api/button") return method_ == MHD_HTTP_METHOD_POST ? Button() : NotAllowed();
    if (url_ == "/api/preview.png") return Get() ? Preview() : NotAllowed();
    // Must stay ahead of the "/api/pages/" prefix test, which would otherwise hand "order" to Page
    // as a page number and answer 404.
    if (url_ == "/api/pages/order") return method_ == MHD_HTTP_METHOD_POST ? Reorder() : NotAllowed();
    if (url_ == "/api/document.pdf") return Get() ? Document() : NotAllowed();
    if (url_.rfind("/api/pages/", 0) == 0) return Page(url_.substr(std::strlen("/api/pages/")));
    return Error(MHD_HTTP_NOT_FOUND, "not_found", "No such request.");
  }

  Response NotAllowed() { return Error(MHD_HTTP_METHOD_NOT_ALLOWED, "method", "This request is not allowed here."); }

  std::string CookieFor(const Session& s) const {
    // There is no expiry, so the browser drops the cookie at the end of its own session.
    // SameSite=Strict keeps it from being sent with requests that start on other sites.
    return std::string(kCookie) + "=" + s.id + "; Path=/; HttpOnly; SameSite=Strict";
  }

  // An empty body counts as {}, so a preview can be asked for with a bare POST. Parsing runs with
  // exceptions off: bad JSON comes back as a discarded value and is answered with 400, like a
  // valid value that is not an object.
  bool Body(json* value, Response* error) {
    *value = json::parse(body_.empty() ? std::string("{}") : body_, nullptr, false);
    if (value->is_discarded() || !value->is_object()) {
      *error = Error(MHD_HTTP_BAD_REQUEST, "bad_request", "The request is not a JSON object.");
      return false;
    }
    return true;
  }

  Response Login() {
    json body;
    Response error;
    if (!Body(&body, &error)) return error;
    Fields f(body);
    std::string token;
    if (!f.String("token", &token, true)) return Error(MHD_HTTP_BAD_REQUEST, "bad_request", f.error());
    if (api_->options_.accessToken.empty()) {
      return Error(MHD_HTTP_BAD_REQUEST, "bad_request", "This server needs no access token.");
    }
    {
      std::lock_guard<std::mutex> lock(api_->mu_);
      const auto now = Clock::now();
      // A fixed window that begins with the first attempt made more than a minute after the last
      // window began. If 20 wrong tokens arrive in its first 10 seconds, each login is refused
      // until the minute has passed.
      if (now - api_->loginWindow_ > std::chrono::minutes(1)) {
        api_->loginWindow_ = now;
        api_->failedLogins_ = 0;
      }
      // Tested before the token is compared, so once the limit is reached the right token is
      // refused as well and an answer tells nothing about the guess.
      if (api_->failedLogins_ >= kMaxLoginFailuresPerMinute) {
        return Error(MHD_HTTP_TOO_MANY_REQUESTS, "login", "Too many wrong access tokens: wait a minute.");
      }
      if (!SameSecret(token, api_->options_.accessToken)) {
        ++api_->failedLogins_;
        return Error(MHD_HTTP_FORBIDDEN, "login", "That is not the server's access token.");
      }
    }
    // Runs after the block above has released mu_, because NewSession locks it too and std::mutex
    // cannot be locked twice by one thread. A login gets a new session with a new id instead of
    // upgrading the one the cookie named.
    auto session = api_->NewSession(true);
    Response r = Json(MHD_HTTP_OK, json{{"login", false}, {"token", session->token}});
    r.headers.push_back({"Set-Cookie", CookieFor(*session)});
    return r;
  }

  // The caller must hold mu_, which guards the job's state, error and page id; Status does.
  json JobJson(const WebJob& job) {
    json j = {{"id", job.uuid}, {"preview", job.preview}, {"state", job.state}};
    uint32_t done = 0, total = job.info.height;
    std::string why;
    // When the service gives no progress for the job, the count comes from its final state: the
    // full height if it is done, otherwise 0.
    if (api_->service_->Progress(job.uuid, &done, &total)) {
      j["lines"] = done;
      j["total"] = total;
    } else {
      j["lines"] = job.state == "done" ? total : 0;
      j["total"] = total;
    }
    if (!job.errorCode.empty()) j["error"] = {{"error", job.errorCode}, {"message", job.errorMessage}};
    if (job.pageId != 0) j["page"] = job.pageId;
    return j;
  }

  static json ItemJson(const PageStore::Item& item) {
    const host::ImageInfo& info = item.meta.info;
    // The stored info describes the page as scanned. One or three quarter turns swap the sides, so
    // a page of 2480 x 3508 with rotation 1 is reported as 3508 x 2480; two turns leave them as
    // they are.
    const bool turned = (item.meta.rotation & 1) != 0;
    return {{"id", item.id},
            {"width", turned ? info.height : info.width},
            {"height", turned ? info.width : info.height},
            {"resolution", info.resolution},
            {"mode", ModeName(info)},
            {"format", host::FormatName(item.meta.format)},
            {"rotation", item.meta.rotation * 90},
            {"bytes", item.bytes}};
  }

  Response Status() {
    ScanService* service = api_->service_;
    const Capabilities& caps = service->capabilities();
    const ScanService::PanelState panel = service->Panel();
    json j;
    std::string state = "idle";
    {
      std::lock_guard<std::mutex> lock(api_->mu_);
      // The order is a ranking: a running scan hides a hold by another program, which hides the
      // last failure. That failure stays until a later job starts well, when RunJob clears it.
      if (service->Busy()) state = "scanning";
      else if (!panel.heldBy.empty()) state = "held";
      else if (!api_->lastFailure_.empty()) state = "gone";
      j["scanner"] = {{"model", caps.makeAndModel},
                      {"state", state},
                      {"heldBy", panel.heldBy},
                      {"problem", api_->lastFailure_},
                      {"open", panel.open},
                      {"lamp", panel.lampOn}};
      j["job"] = session_->job != nullptr ? JobJson(*session_->job) : json(nullptr);
      // Other sessions see false even while the button is armed, since one session at a time holds
      // it. An arming whose time has run out counts as off without being cleared.
      const bool armed = api_->armedSession_ == session_->id && Clock::now() < api_->armedUntil_;
      j["buttons"] = {{"presses", api_->buttonPresses_},
                      {"last", api_->lastButton_},
                      {"at", api_->buttonPresses_ != 0 ? IsoTime(api_->lastButtonAt_) : ""},
                      {"scansNextPage", armed}};
    }
    // The scanner's limits are in units of 1/300 inch and the page works in millimetres: a width
    // of 2550 becomes 2550 * 25.4 / 300 = 215.9 mm.
    const double dots = 25.4 / 300;
    j["caps"] = {{"resolutions", caps.resolutions},
                 {"bed", {{"width", caps.maxWidth * dots}, {"height", caps.maxHeight * dots}}},
                 {"top", host::ReachableTopMm()},
                 {"min", {{"width", caps.minWidth * dots}, {"height", caps.minHeight * dots}}},
                 {"modes", {"Color", "Gray", "Lineart"}},
                 {"formats", {"png", "jpeg", "tiff", "pdf"}}};
    const auto previews = api_->store_->List(session_->id, true);
    j["preview"] = previews.empty() ? json(nullptr) : ItemJson(previews.back());
    json pages = json::array();
    for (const auto& item : api_->store_->List(session_->id, false)) pages.push_back(ItemJson(item));
    j["pages"] = pages;
    const PageStore::Limits& limits = api_->store_->limits();
    j["store"] = {{"used", api_->store_->BytesUsed()}, {"max", limits.maxBytes}, {"maxPages", limits.maxItems}};
    return Json(MHD_HTTP_OK, j);
  }

  // The scan of a page (its settings in the body) or of the preview.
  Response Scan(bool preview) {
    json body;
    Response error;
    if (!Body(&body, &error)) return error;
    const Capabilities& caps = api_->service_->capabilities();
    Fields f(body);
    std::string mode = "Color", format = "png";
    long resolution = 300, quality = 85;
    // A preview skips the settings in the body and keeps the defaults above. For a page, the chain
    // stops at the first wrong field, whose text is then in f.error().
    if (!preview && (!f.String("mode", &mode, false) || !f.Integer("resolution", &resolution, false) ||
                     !f.String("format", &format, false) || !f.Integer("quality", &quality, false))) {
      return Error(MHD_HTTP_BAD_REQUEST, "bad_request", f.error());
    }
    const double top = host::ReachableTopMm();
    const double bedWidth = caps.maxWidth * 25.4 / 300, bedHeight = caps.maxHeight * 25.4 / 300;
    // Without an 'area' the scan covers the full width, from the highest line the scanner can
    // reach down to the end of the bed. A preview uses this area whatever the body says.
    double x = 0, y = top, width = bedWidth, height = bedHeight - top;
    if (!preview && body.contains("area")) {
      if (!body["area"].is_object()) return Error(MHD_HTTP_BAD_REQUEST, "bad_request", "'area' must be an object.");
      Fields a(body["area"]);
      if (!a.Number("x", &x, true) || !a.Number("y", &y, true) || !a.Number("width", &width, true) ||
          !a.Number("height", &height, true)) {
        return Error(MHD_HTTP_BAD_REQUEST, "bad_request", a.error());
      }
    }
    ScanSettings settings;
    // A mode outside the three leaves an empty string, which the next test turns into a 422.
    settings.colorMode = mode == "Color" ? "RGB24" : mode == "Gray" ? "Grayscale8" : mode == "Lineart" ? "BlackAndWhite1" : "";
    if (settings.colorMode.empty()) {
      return Error(MHD_HTTP_UNPROCESSABLE_CONTENT, "out_of_range", "The mode must be Color, Gray or Lineart.");
    }
    host::ImageFormat imageFormat;
    if (!ParseFormat(format, &imageFormat)) {
      return Error(MHD_HTTP_UNPROCESSABLE_CONTENT, "out_of_range", "The format must be png, jpeg, tiff or pdf.");
    }
    if (quality < 1 || quality > 100) {
      return Error(MHD_HTTP_UNPROCESSABLE_CONTENT, "out_of_range", "The JPEG quality must be from 1 to 100.");
    }
    if (preview) {
      // The lowest offered resolution from 75 dpi up.
      resolution = caps.resolutions.back();
      // Stopping at the first match gives the lowest one only while the list is in ascending
      // order. With 100, 200 and 300 offered the preview uses 100; if all were below 75, the last
      // entry set above would stand.
      for (unsigned r : caps.resolutions) {
        if (r >= kPreviewResolution) {
          resolution = r;
          break;
        }
      }
    } else if (std::find(caps.resolutions.begin(), caps.resolutions.end(), resolution) == caps.resolutions.end()) {
      return Error(MHD_HTTP_UNPROCESSABLE_CONTENT, "out_of_range",
                   "The scanner does not offer " + std::to_string(resolution) + " dpi.");
    }
    // A little slack for millimetres rounded on the page.
    constexpr double kSlack = 0.05;
    // Checks against the bed with the slack, which the clamps below take away again: on a bed
    // 215.9 mm wide, x = 0 with a width of 215.94 passes and is then cut to 215.9.
    if (x < -kSlack || y < top - kSlack || width <= 0 || height <= 0 || x + width > bedWidth + kSlack ||
        y + height > bedHeight + kSlack) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "The area must lie on the glass: from 0 to %.1f mm across and from %.1f to %.1f mm down.",
                    bedWidth, top, bedHeight);
      return Error(MHD_HTTP_UNPROCESSABLE_CONTENT, "out_of_range", text);
    }
    x = std::clamp(x, 0.0, bedWidth);
    y = std::clamp(y, top, bedHeight);
    width = std::min(width, bedWidth - x);
    height = std::min(height, bedHeight - y);
    // The format the user chose is not part of these settings. It goes to StartJob beside the
    // request, is stored with the page and is applied when the page is downloaded.
    settings.documentFormat = "image/png";
    settings.hasXResolution = true;
    settings.xResolution = static_cast<unsigned>(resolution);
    settings.hasRegion = true;
    settings.regions = 1;
    settings.xOffset = static_cast<uint32_t>(std::lround(x * 300 / 25.4));
    settings.yOffset = static_cast<uint32_t>(std::lround(y * 300 / 25.4));
    // Offset and size are rounded separately, so their sum can pass the bed by one unit. With a
    // maximum of 2550, an offset of 100.5 rounds to 101 and a width of 2449.5 to 2450, together
    // 2551; the minimum cuts the width to 2449.
    settings.width = std::min<uint32_t>(static_cast<uint32_t>(std::lround(width * 300 / 25.4)), caps.maxWidth - settings.xOffset);
    settings.height = std::min<uint32_t>(static_cast<uint32_t>(std::lround(height * 300 / 25.4)), caps.maxHeight - settings.yOffset);
    JobRequest request;
    std::string why;
    if (!ResolveSettings(settings, caps, &request, &why)) {
      return Error(MHD_HTTP_UNPROCESSABLE_CONTENT, "out_of_range", "The scanner cannot do this: " + why + ".");
    }
    // The millimetres as given, not rounded to the 1/300 inch grid.
    request.scan.leftMm = x;
    request.scan.topMm = y;
    request.scan.widthMm = width;
    request.scan.heightMm = height;
    request.pnm = true;

    // The answer waits until the scanner took the job or refused it, so
    // that a busy scanner is reported to this request.
    WebRequestState* state = state_;
    MHD_Connection* connection = connection_;
    // Runs on the job's thread after this Request is gone, so it captures the two pointers and not
    // `this`. The response must be stored and marked ready before the resume, because resuming
    // makes the library call Handle again, which looks for it.
    auto answer = [state, connection](const Response& r) {
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->response = r;
        state->ready = true;
      }
      MHD_resume_connection(connection);
    };
    // Must come before StartJob: the job's thread may answer at once, and it would then resume a
    // connection that is not yet suspended.
    Suspend();
    Response refusal;
    if (!api_->StartJob(session_, preview, request, imageFormat, static_cast<int>(quality), answer, &refusal)) {
      // StartJob does not call `answer` when it returns false. With the connection already
      // suspended, the refusal has to take the same way back as any other answer.
      answer(refusal);
    }
    return {};
  }

  void Suspend() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->waiting = true;
      state_->ready = false;
    }
    // Works only if the daemon was started with MHD_ALLOW_SUSPEND_RESUME. The flags are set first,
    // so that the Handle call after a resume finds `waiting` true and does not run the request a
    // second time.
    MHD_suspend_connection(connection_);
    deferred_ = true;
  }

  Response Cancel() {
    std::shared_ptr<WebJob> job;
    {
      std::lock_guard<std::mutex> lock(api_->mu_);
      job = session_->job;
      if (job == nullptr || (job->state != "starting" && job->state != "scanning")) {
        return Error(MHD_HTTP_CONFLICT, "no_job", "No scan is running.");
      }
      // Set before the service is told: the reader thread may see the job end at once, and its
      // `finish` has to find the flag to record "cancelled" and not "failed".
      job->cancelRequested = true;
    }
    // Called after mu_ is released; the local shared_ptr keeps the job valid even if the session
    // starts another one meanwhile.
    api_->service_->Cancel(job->uuid);
    return Json(MHD_HTTP_OK, json{{"cancelled", job->uuid}});
  }

  Response Button() {
    json body;
    Response error;
    if (!Body(&body, &error)) return error;
    Fields f(body);
    bool enabled = false;
    if (!f.Bool("scansNextPage", &enabled, true)) return Error(MHD_HTTP_BAD_REQUEST, "bad_request", f.error());
    Clock::time_point until{};
    {
      std::lock_guard<std::mutex> lock(api_->mu_);
      if (enabled) {
        if (!session_->haveLast) {
          return Error(MHD_HTTP_CONFLICT, "no_settings", "Scan a first page: the button repeats its settings.");
        }
        // There is one armed session for the whole server, so arming here takes the button away
        // from the session that had it. The time runs from now, and StartJob renews it with each
        // page this session scans.
        api_->armedSession_ = session_->id;
        api_->armedUntil_ = until = Clock::now() + api_->options_.buttonArmTime;
      } else if (api_->armedSession_ == session_->id) {
        api_->armedSession_.clear();
        api_->armedUntil_ = {};
      }
    }
    if (enabled || until == Clock::time_point{}) api_->service_->KeepOpenUntil(until);
    return Json(MHD_HTTP_OK, json{{"scansNextPage", enabled}});
  }

  // Work that takes a while (encoding a page) runs on the render thread;
  // the connection waits suspended.
  template <typename F>
  Response Later(F work) {
    WebRequestState* state = state_;
    MHD_Connection* connection = connection_;
    Suspend();
    // `work` runs on the render thread after the Request has been destroyed, so it must own copies
    // of what it uses. Its result goes back in the same order as in Scan: store, mark ready,
    // unlock, resume.
    api_->Defer([state, connection, work] {
      Response r = work();
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->response = std::move(r);
        state->ready = true;
      }
      MHD_resume_connection(connection);
    });
    return {};
  }

  Response Preview() {
    const auto previews = api_->store_->List(session_->id, true);
    if (previews.empty()) return Error(MHD_HTTP_NOT_FOUND, "not_found", "There is no preview yet.");
    return Image(previews.back().id, false);
  }

  // A page's picture (the thumbnail, or the whole page for the preview),
  // PNG.
  Response Image(uint64_t id, bool thumbnail) {
    PageStore* store = api_->store_;
    const std::string owner = session_->id;
    return Later([store, owner, id, thumbnail] {
      PageImage page;
      PageStore::Meta meta;
      if (!store->Load(owner, id, &page, &meta)) return Error(MHD_HTTP_NOT_FOUND, "not_found", "No such page.");
      // Shrinking first leaves far fewer pixels to turn for a thumbnail. The stored page is not
      // changed; its rotation is applied to the picture each time.
      PageImage shown = Rotate(thumbnail ? Shrink(page, kThumbnailBox) : page, meta.rotation);
      Response r;
      std::string error;
      if (!EncodePages({&shown}, host::ImageFormat::Png, 85, &r.body, &error)) {
        return Error(MHD_HTTP_INTERNAL_SERVER_ERROR, "io", "The picture could not be made: " + error);
      }
      r.type = "image/png";
      // Its URL names the page and turn, so a new picture has a new URL.
      r.headers = {{MHD_HTTP_HEADER_CACHE_CONTROL, "private, max-age=3600"}};
      return r;
    });
  }

  Response Document() {
    PageStore* store = api_->store_;
    const std::string owner = session_->id;
    const auto items = store->List(owner, false);
    if (items.empty()) return Error(MHD_HTTP_NOT_FOUND, "no_pages", "There are no pages to save.");
    return Later([store, owner, items] {
      std::vector<PageImage> pages;
      int quality = 100;
      for (const auto& item : items) {
        PageImage page;
        PageStore::Meta meta;
        // The list was taken when the request came in, and pages can be removed while the task
        // waits in the queue. A lost page ends the request with 409 instead of giving a PDF that
        // silently lacks it.
        if (!store->Load(owner, item.id, &page, &meta)) {
          return Error(MHD_HTTP_CONFLICT, "not_found", "A page was deleted meanwhile: try again.");
        }
        pages.push_back(Rotate(page, meta.rotation));
        // The document keeps its best page's quality.
        quality = meta.format == host::ImageFormat::Jpeg || meta.format == host::ImageFormat::Pdf
                      ? std::min(quality, meta.jpegQuality)
                      : quality;
      }
      if (quality == 100) quality = 90;
      // The pointers are collected after `pages` is complete, because a growing vector moves its
      // elements and would leave earlier pointers dangling.
      std::vector<const PageImage*> list;
      for (const auto& p : pages) list.push_back(&p);
      Response r;
      std::string error;
      if (!EncodePages(list, host::ImageFormat::Pdf, quality, &r.body, &error)) {
        return Error(MHD_HTTP_INTERNAL_SERVER_ERROR, "io", "The PDF could not be made: " + error);
      }
      r.type = "application/pdf";
      r.headers = {{"Content-Disposition", "attachment; filename=\"scan.pdf\""}};
      return r;
    });
  }

  Response Reorder() {
    json body;
    Response error;
    if (!Body(&body, &error)) return error;
    const auto it = body.find("order");
    if (it == body.end() || !it->is_array() || it->size() > 10000) {
      return Error(MHD_HTTP_BAD_REQUEST, "bad_request", "'order' must be a list of page numbers.");
    }
    std::vector<uint64_t> order;
    for (const auto& v : *it) {
      // Negative numbers and numbers with a fraction fail this test, as do strings of digits.
      if (!v.is_number_unsigned()) return Error(MHD_HTTP_BAD_REQUEST, "bad_request", "'order' must be a list of page numbers.");
      order.push_back(v.get<uint64_t>());
    }
    if (!api_->store_->Reorder(session_->id, order)) {
      return Error(MHD_HTTP_UNPROCESSABLE_CONTENT, "out_of_range", "The order must name each of the session's pages once.");
    }
    return Json(MHD_HTTP_OK, json{{"order", order}});
  }

  // /api/pages/ID/thumb, /api/pages/ID/file, /api/pages/ID/rotate, and
  // DELETE /api/pages/ID.
  Response Page(const std::string& rest) {
    const auto slash = rest.find('/');
    const std::string number = rest.substr(0, slash);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    // Twelve digits at most, all decimal, so std::stoull below can neither throw nor overflow:
    // 999999999999 is far below the 64-bit limit.
    if (number.empty() || number.size() > 12 || number.find_first_not_of("0123456789") != std::string::npos) {
      return Error(MHD_HTTP_NOT_FOUND, "not_found", "No such page.");
    }
    const uint64_t id = std::stoull(number);
    PageStore::Item item;
    // The lookup is by session, so a page of another session gets the same 404 as one that never
    // existed. Previews are hidden too; they have their own route.
    if (!api_->store_->Find(session_->id, id, &item) || item.meta.preview) {
      return Error(MHD_HTTP_NOT_FOUND, "not_found", "No such page: it may have expired or been deleted.");
    }
    if (action.empty()) {
      if (method_ != MHD_HTTP_METHOD_DELETE) return NotAllowed();
      api_->store_->Remove(session_->id, id);
      return Json(MHD_HTTP_OK, json{{"deleted", id}});
    }
    if (action == "thumb") return Get() ? Image(id, true) : NotAllowed();
    if (action == "rotate") {
      if (method_ != MHD_HTTP_METHOD_POST) return NotAllowed();
      json body;
      Response error;
      if (!Body(&body, &error)) return error;
      Fields f(body);
      long turns = 0;
      if (!f.Integer("turns", &turns, true)) return Error(MHD_HTTP_BAD_REQUEST, "bad_request", f.error());
      if (turns < -3 || turns > 3) {
        return Error(MHD_HTTP_UNPROCESSABLE_CONTENT, "out_of_range", "'turns' must be from -3 to 3.");
      }
      // Adding 4 keeps the sum positive for turns down to -3, and & 3 brings it into 0..3. From
      // rotation 0, -3 turns give 1, which is 90 degrees; from rotation 3, +3 turns give 10 & 3 =
      // 2, which is 180.
      const unsigned rotation = static_cast<unsigned>(static_cast<long>(item.meta.rotation) + turns + 4) & 3;
      api_->store_->SetRotation(session_->id, id, rotation);
      return Json(MHD_HTTP_OK, json{{"id", id}, {"rotation", rotation * 90}});
    }
    if (action == "file") {
      if (!Get()) return NotAllowed();
      PageStore* store = api_->store_;
      const std::string owner = session_->id;
      return Later([store, owner, id] {
        PageImage page;
        PageStore::Meta meta;
        // The rotation and format used below come from this load and not from the earlier Find, so
        // a turn made while the task was queued is included.
        if (!store->Load(owner, id, &page, &meta)) return Error(MHD_HTTP_NOT_FOUND, "not_found", "No such page.");
        PageImage turned = Rotate(page, meta.rotation);
        Response r;
        std::string error;
        if (!EncodePages({&turned}, meta.format, meta.jpegQuality, &r.body, &error)) {
          return Error(MHD_HTTP_INTERNAL_SERVER_ERROR, "io", "The page could not be encoded: " + error);
        }
        r.type = host::FormatMimeType(meta.format);
        r.headers = {{"Content-Disposition",
                      "attachment; filename=\"page-" + std::to_string(id) + "." + Extension(meta.format) + "\""}};
        return r;
      });
    }
    return Error(MHD_HTTP_NOT_FOUND, "not_found", "No such request.");
  }

 public:
  bool deferred_ = false;

 private:
  WebApi* api_;
  MHD_Connection* connection_;
  const std::string& url_;
  const std::string& method_;
  const std::string& body_;
  bool tooBig_;
  WebRequestState* state_;
  std::string host_;
  std::shared_ptr<Session> session_;
};

WebApi::WebApi(ScanService* service, PageStore* store, Options options)
    : service_(service), store_(store), options_(std::move(options)) {
  // The service wants its listener set before Start, so this object has to be constructed before
  // the service is started. Both pointers are borrowed: service and store must outlive this
  // object.
  service_->SetButtonListener([this](unsigned button) { OnButton(button); });
  renderThread_ = std::thread([this] { RenderLoop(); });
}

WebApi::~WebApi() { Stop(); }

void WebApi::Stop() {
  {
    std::lock_guard<std::mutex> lock(renderMu_);
    // Lets the destructor call Stop again after an explicit Stop without doing the work twice.
    if (stopping_ && !renderThread_.joinable()) return;
    stopping_ = true;
  }
  renderCv_.notify_all();
  // RenderLoop empties its queue before it returns, so connections suspended for a picture or a
  // document still get their answers.
  if (renderThread_.joinable()) renderThread_.join();
  std::vector<Runner> runners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out under the lock but joined without it, because RunJob takes mu_ to
    // finish and a join under mu_ would deadlock. No job is cancelled here: each join lasts until
    // that job has ended.
    runners.swap(runners_);
  }
  for (auto& r : runners) r.thread.join();
}

bool WebApi::Handles(const std::string& url) {
  return url.rfind("/api/", 0) == 0 || FindWebAsset(url) != nullptr;
}

MHD_Result WebApi::Handle(MHD_Connection* connection, const std::string& url, const std::string& method,
                          const std::string& body, bool bodyTooBig, std::shared_ptr<WebRequestState>* state) {
  // Made on the first call for a request and kept by the caller for the later ones. Other threads
  // hold a plain pointer to it, so the caller must keep it alive until the suspended connection
  // has been resumed.
  if (*state == nullptr) *state = std::make_shared<WebRequestState>();
  WebRequestState& s = **state;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.waiting) {
      // Resumed: the answer is ready.
      if (!s.ready) return MHD_YES;
      // Ends the wait, so that a further call with the same state would be handled as a new
      // request.
      s.waiting = false;
      return Send(connection, s.response);
    }
  }
  Request request(this, connection, url, method, body, bodyTooBig, &s);
  return request.Run();
}

std::shared_ptr<WebApi::Session> WebApi::FindSession(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // NewSession compares this time when it has to choose a session to drop.
  it->second->lastUse = Clock::now();
  return it->second;
}

std::shared_ptr<WebApi::Session> WebApi::NewSession(bool authed) {
  auto session = std::make_shared<Session>();
  session->id = RandomHex(16);
  session->token = RandomHex(16);
  session->authed = authed;
  session->lastUse = Clock::now();
  std::string dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sessions_.size() >= options_.maxSessions) {
      // The longest unused session without pages gives way; one with pages
      // ends when its pages expire.
      auto oldest = sessions_.end();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        // A session that still has pages is passed over, so a newcomer does not cost someone their
        // scans while an empty session can go instead.
        if (!store_->List(it->first, false).empty()) continue;
        if (oldest == sessions_.end() || it->second->lastUse < oldest->second->lastUse) oldest = it;
      }
      // When each session has pages, the first one in the map's order goes, and its pages with it.
      if (oldest == sessions_.end()) oldest = sessions_.begin();
      dropped = oldest->first;
      sessions_.erase(oldest);
    }
    sessions_[session->id] = session;
  }
  // Done after mu_ is released, with the id saved beforehand because the session may already be
  // destroyed.
  if (!dropped.empty()) store_->RemoveOwner(dropped);
  return session;
}

bool WebApi::StartJob(const std::shared_ptr<Session>& session, bool preview, const JobRequest& request,
                      host::ImageFormat format, int quality, std::function<void(const Response&)> decided,
                      Response* refusal) {
  // On false, *refusal is filled and `decided` is not called. On true, RunJob calls `decided`
  // once, from its own thread and possibly before this returns; it may be null, as it is for the
  // button.
  auto job = std::make_shared<WebJob>();
  job->preview = preview;
  job->format = format;
  job->quality = quality;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An early answer with clearer words, not a reservation: active_ is set further down, after
    // the lock has been released in between. Two callers that both pass here are told apart by
    // Submit.
    if (active_ != nullptr) {
      *refusal = Error(MHD_HTTP_SERVICE_UNAVAILABLE, "busy", "The scanner is busy with another scan from this page.");
      return false;
    }
  }
  std::string uuid;
  if (service_->Submit(request, &uuid) == ScanService::SubmitResult::Busy) {
    *refusal = Error(MHD_HTTP_SERVICE_UNAVAILABLE, "busy",
                     "The scanner is busy with a scan for another client of this server.");
    return false;
  }
  job->uuid = uuid;
  uint32_t width = 0, height = 0, bytesPerLine = 0;
  service_->ImageInfo(uuid, &width, &height, &bytesPerLine);
  job->info.width = width;
  job->info.height = height;
  job->info.resolution = request.resolution;
  // Describes the pixels that will arrive: three channels of 8 bits for Color, one of 8 for Gray,
  // one of 1 bit for Lineart. RunJob sizes the store's reservation from it and saves it with the
  // page.
  job->info.channels = request.scan.mode == host::ScanModeKind::Color ? 3 : 1;
  job->info.bitsPerSample = request.scan.mode == host::ScanModeKind::Lineart ? 1 : 8;
  {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = job;
    session->job = job;
    if (!preview) {
      session->haveLast = true;
      session->last = request;
      session->lastFormat = format;
      session->lastQuality = quality;
      // Each page renews the arming, so a stack can be scanned with the button for longer than one
      // arming time as long as the pauses are shorter than it.
      if (armedSession_ == session->id) armedUntil_ = Clock::now() + options_.buttonArmTime;
    }
    // Finished readers are joined here, so the list stays short.
    for (auto it = runners_.begin(); it != runners_.end();) {
      if (*it->done) {
        it->thread.join();
        it = runners_.erase(it);
      } else {
        ++it;
      }
    }
    // Shared between the thread and its entry in the list. It becomes true as the thread's last
    // step, so the join above on a finished entry hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    runners_.push_back({std::thread([this, session, job, done, decided = std::move(decided)] {
                          RunJob(session, job, decided);
                          *done = true;
                        }),
                        done});
  }
  return true;
}

// Takes the job's page from the scan service into the store, as a client
// of the service like an eSCL reader.
void WebApi::RunJob(std::shared_ptr<Session> session, std::shared_ptr<WebJob> job,
                    std::function<void(const Response&)> decided) {
  // Each way out of this function has to pass through here, since this is what clears active_ and
  // lets the next scan start. A requested cancel turns "failed" into "cancelled", but a page that
  // was stored stays "done".
  auto finish = [&](const char* state, const std::string& code, const std::string& message) {
    std::lock_guard<std::mutex> lock(mu_);
    job->state = job->cancelRequested && std::strcmp(state, "done") != 0 ? "cancelled" : state;
    if (job->state != "cancelled" && !code.empty()) {
      job->errorCode = code;
      job->errorMessage = message;
    }
    if (active_ == job) active_ = nullptr;
  };
  auto fail = [&](const Response& r) { finish("failed", r.code, r.message); };
  // Answers the waiting request at most once: the callback is cleared after its use, and it is
  // null from the start for a scan begun by the button.
  auto decide = [&](const Response& r) {
    if (decided) decided(r);
    decided = nullptr;
  };

  ThreadWaiter waiter;
  std::string message;
  ScanService::StartResult start;
  // Pending means the service has suspended the waiter, so the thread sleeps until Resume and then
  // asks again.
  while ((start = service_->JobStart(job->uuid, &waiter, &message)) == ScanService::StartResult::Pending) {
    waiter.Wait();
  }
  if (start != ScanService::StartResult::Started) {
    Response refusal;
    bool cancelled;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled = job->cancelRequested;
      // Just a real failure is kept for the status page. A busy scanner is reported through the
      // panel's heldBy, and a cancelled job says nothing about the scanner.
      if (start == ScanService::StartResult::Failed && !cancelled) lastFailure_ = message;
    }
    if (cancelled) {
      refusal = Error(MHD_HTTP_CONFLICT, "cancelled", "The scan was cancelled.");
    } else if (start == ScanService::StartResult::Busy) {
      // "busy: in use by PID N (NAME)" names who holds the scanner.
      const std::string who = message.rfind("busy: ", 0) == 0 ? message.substr(6) : message;
      refusal = Error(MHD_HTTP_SERVICE_UNAVAILABLE, "busy", "The scanner is busy: " + who + ".");
    } else {
      refusal = Error(MHD_HTTP_SERVICE_UNAVAILABLE, "gone",
                      "The scanner is not answering (" + message + "). Check that it is plugged in and switched on.");
    }
    // The job is closed before the client is answered, so a retry sent on receiving the refusal
    // does not find this job still active.
    fail(refusal);
    decide(refusal);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastFailure_.clear();
    job->state = "scanning";
  }
  // Widened to 64 bits before the multiplication, so a large page cannot wrap a 32-bit product.
  // The 256 bytes are spare room beyond the pixel rows.
  const uint64_t expected = uint64_t{host::RowBytes(job->info)} * job->info.height + 256;
  PageStore::Error storeError = PageStore::Error::None;
  // Room is reserved before the request is answered, so a full store is reported as that request's
  // own error and the scan is cancelled early, not lost at its end.
  PageStore::Writer writer = store_->Begin(expected, &storeError);
  if (!writer) {
    service_->Cancel(job->uuid);
    const Response refusal = StoreError(storeError, store_->limits());
    fail(refusal);
    decide(refusal);
    return;
  }
  // From here on the request is answered, and later failures reach the page only through the job's
  // state in Status.
  decide(Json(MHD_HTTP_ACCEPTED, json{{"job", job->uuid}}));

  std::shared_ptr<Job> page;
  DocumentFormat ignored;
  if (service_->TakePage(job->uuid, &page, &ignored, &message) != ScanService::TakeResult::Taken) {
    finish("failed", "gone", "The scan failed: " + message + ".");
    return;
  }
  std::vector<uint8_t> buffer(256 * 1024);
  bool complete = false, failed = false;
  while (true) {
    const long n = service_->ReadPage(*page, buffer.data(), buffer.size(), &waiter);
    if (n > 0) {
      if (!writer.Write(buffer.data(), static_cast<size_t>(n))) {
        // Leaves `complete` false, so the ReleasePage call below tells the service that the reader
        // left in the middle and the scan stops.
        failed = true;
        break;
      }
      continue;
    }
    if (n == 0) {
      waiter.Wait();
      continue;
    }
    complete = n == -1;
    break;
  }
  service_->ReleasePage(*page, complete);
  if (failed) {
    // The writer's error is read before Abandon is given the writer.
    fail(StoreError(writer.error(), store_->limits()));
    store_->Abandon(writer);
    return;
  }
  if (!complete) {
    store_->Abandon(writer);
    finish("failed", "gone", "The scan stopped: the scanner stopped answering.");
    return;
  }
  PageStore::Meta meta;
  meta.info = job->info;
  meta.preview = job->preview;
  meta.format = job->format;
  meta.jpegQuality = job->quality;
  uint64_t id = 0;
  if (!store_->Commit(writer, session->id, meta, &id, &storeError)) {
    fail(StoreError(storeError, store_->limits()));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the job becomes "done", so a status request never sees a finished job without its
    // page.
    job->pageId = id;
  }
  finish("done", "", "");
}

void WebApi::OnButton(unsigned button) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted and timed for each press, even one that scans nothing, because Status shows the
    // presses to the page.
    ++buttonPresses_;
    lastButton_ = button;
    lastButtonAt_ = std::chrono::system_clock::now();
    if (button != 1 || armedSession_.empty() || Clock::now() >= armedUntil_ || active_ != nullptr) return;
    auto it = sessions_.find(armedSession_);
    if (it == sessions_.end() || !it->second->haveLast) return;
    session = it->second;
  }
  Response refusal;
  // Called without mu_, which StartJob locks itself. This is the scanner's worker thread, so it
  // must not wait for the scan it starts: StartJob only queues the job, and the waiting is done on
  // the new thread.
  if (!StartJob(session, false, session->last, session->lastFormat, session->lastQuality, nullptr, &refusal)) {
    std::fprintf(stderr, "zelto-escl: button 1 scans no page: %s\n", refusal.message.c_str());
  }
}

void WebApi::Defer(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(renderMu_);
    renderQueue_.push_back(std::move(task));
  }
  renderCv_.notify_one();
}

void WebApi::RenderLoop() {
  std::unique_lock<std::mutex> lock(renderMu_);
  while (true) {
    renderCv_.wait(lock, [this] { return stopping_ || !renderQueue_.empty(); });
    // The wait ends on a stop or on work, so an empty queue here means a stop. Tasks still queued
    // at that time are run first.
    if (renderQueue_.empty()) return;  // stopping, and nothing left to answer
    auto task = std::move(renderQueue_.front());
    renderQueue_.pop_front();
    // The lock is released while a task runs, so that Defer can queue more work meanwhile. With
    // one render thread, tasks run one after another in the order they came, and a long PDF delays
    // the thumbnails behind it.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace escl
