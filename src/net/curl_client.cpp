// The HTTP client behind core/http.h, over libcurl easy handles.
//
// Each client keeps a pool of idle handles; a handle keeps its connections
// open between requests, so a client reuses them as Go's transport does.
// Transport failures are worded as Go's net/http words them, the texts
// users and scripts of such tools already know.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/http.h"
#include "net/net_internal.h"

namespace brask::http::net {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string trimSpaces(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// curl's messages start upper-case; Go's never do.
std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string joinHostPort(std::string_view host, long port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct UrlParts {
  std::string scheme;
  std::string host;
  long port = 0;
};

UrlParts parseUrl(const std::string& url) {
  UrlParts parts;
  CURLU* u = curl_url();
  if (u == nullptr) return parts;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      parts.scheme = part;
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      parts.host = part;
      curl_free(part);
      // The API gives IPv6 hosts in brackets; joinHostPort adds them back.
      if (parts.host.size() > 1 && parts.host.front() == '[') parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.port = std::strtol(part, nullptr, 10);
      curl_free(part);
    }
  } else if (auto colon = url.find("://"); colon != std::string::npos) {
    parts.scheme = url.substr(0, colon);
  }
  curl_url_cleanup(u);
  return parts;
}

// What the callbacks gather during one transfer.
struct Transfer {
  std::string body;
  Headers headers;
  int lastStatus = 0;
  bool lastHasLocation = false;
  // True once a final (non-1xx, non-redirect) header block has ended.
  bool headersDone = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue) replaces the last.
    t->headers.clear();
    t->headersDone = false;
    t->lastHasLocation = false;
    auto sp = line.find(' ');
    t->lastStatus = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::string trimmed = trimSpaces(line);
  if (trimmed.empty()) {
    bool redirect = t->lastStatus >= 300 && t->lastStatus < 400 && t->lastHasLocation;
    if (t->lastStatus >= 200 && !redirect) t->headersDone = true;
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = trimSpaces(std::string_view(trimmed).substr(0, colon));
  if (equalFold(name, "location")) t->lastHasLocation = true;
  t->headers.emplace_back(std::move(name), trimSpaces(std::string_view(trimmed).substr(colon + 1)));
  return size * n;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(const ClientOptions& opts)
      : opts_(opts), caFile_(envOrEmpty("SSL_CERT_FILE")), caDir_(envOrEmpty("SSL_CERT_DIR")) {
    globalInit();
  }

  void cancel() override { cancelled_.store(true); }

  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<Response> send(const Request& req) override {
    if (cancelled_.load()) return fail(Error(requestError(req, "client closed"), ErrorKind::closed));
    CURL* h = acquire();
    if (h == nullptr) return fail(requestError(req, "create transfer: out of memory"));
    auto result = follow(h, req);
    release(h);
    return result;
  }

 private:
  static constexpr std::size_t kMaxIdle = 16;

  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  // Sends `first` and follows up to 10 redirects as Go's client does (301,
  // 302 and 303 turn a POST into a GET without its body, 307 and 308 repeat
  // the request), with two rules of its own: credentials go only to the
  // host and port they were given for, and a redirect never leaves https
  // for plain http. libcurl's own following would pass any header but
  // Authorization on to whatever host a server names.
  Result<Response> follow(CURL* h, const Request& first) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + opts_.timeout;
    const UrlParts origin = parseUrl(first.url);
    Request req = first;
    for (int redirects = 0;; ++redirects) {
      std::chrono::milliseconds timeout{0};
      if (opts_.timeout.count() > 0)
        timeout = std::max(std::chrono::milliseconds(1),
                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      std::string location;
      auto resp = perform(h, req, timeout, location);
      if (!resp || location.empty()) return resp;
      if (redirects == 10) return fail(requestError(first, "stopped after 10 redirects"));
      const UrlParts from = parseUrl(req.url);
      const UrlParts to = parseUrl(location);
      if (from.scheme == "https" && to.scheme == "http")
        return fail(
            requestError(req, fmt::format("redirect to {} refused: it would leave https", redactUrl(location))));
      const int status = resp->status;
      if (status != 307 && status != 308) {
        if ((req.method == "POST" && status != 303) || (status == 303 && req.method != "HEAD")) req.method = "GET";
        req.body.clear();
      }
      req.url = std::move(location);
      req.headers = first.headers;
      req.basicAuth = first.basicAuth;
      if (to.host != origin.host || to.port != origin.port) {
        std::erase_if(req.headers, [](const auto& kv) { return isCredentialHeader(kv.first); });
        req.basicAuth.reset();
      }
    }
  }

  // Headers that prove who the caller is: never sent to a host they were not
  // meant for.
  static bool isCredentialHeader(std::string_view name) {
    for (std::string_view c : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2", "WWW-Authenticate",
                               "X-Typesense-Api-Key", "X-Sourcebot-Api-Key"})
      if (equalFold(name, c)) return true;
    return false;
  }

  // One request, no redirect followed: `location` is set to where a redirect
  // answer points (resolved against the request's URL), else left empty.
  Result<Response> perform(CURL* h, const Request& req, std::chrono::milliseconds timeout, std::string& location) {
    // Reset clears the options of the last request but keeps the handle's
    // open connections, which is what the pool is for.
    curl_easy_reset(h);
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Only HTTP: a URL from outside must not make us speak FILE, SMB or LDAP,
    // nor may a redirect.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (!caFile_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    if (!caDir_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // libcurl calls this at least once a second while a transfer waits, so a
    // cancelled client gives up a long poll within about a second.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);

    bool callerEncoding = !headerValue(req.headers, "Accept-Encoding").empty();
    // Like Go's transport: ask for compression and decode it, unless the
    // caller asked for an encoding itself and wants the raw bytes.
    if (!callerEncoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    const std::string method = req.method.empty() ? "GET" : req.method;
    bool sendsBody = false;
    if (method == "GET" && req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      // POST, PUT and PATCH always carry a length, as Go sends them.
      sendsBody = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
      if (sendsBody) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      }
    }

    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
      if (auto* l = curl_slist_append(list, line.c_str())) list = l;
    };
    for (const auto& [name, value] : req.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl would label every body as a form and wait for 100 Continue before
    // large ones; Go does neither.
    if (sendsBody && headerValue(req.headers, "Content-Type").empty()) add("Content-Type:");
    if (headerValue(req.headers, "Expect").empty()) add("Expect:");
    if (headerValue(req.headers, "User-Agent").empty()) add("User-Agent: brask");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    if (req.basicAuth) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, req.basicAuth->user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, req.basicAuth->password.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    Result<Response> result;
    if (rc != CURLE_OK) {
      result = std::unexpected(transportError(h, req, rc, errbuf, t));
    } else {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        char* redirect = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
          location = redirect;
      }
      Response resp;
      resp.status = static_cast<int>(status);
      resp.body = std::move(t.body);
      resp.headers = std::move(t.headers);
      if (!callerEncoding && !headerValue(resp.headers, "Content-Encoding").empty()) {
        // The body arrives decoded, so the encoding and length no longer
        // describe it (Go drops both too).
        std::erase_if(resp.headers, [](const auto& kv) {
          return equalFold(kv.first, "Content-Encoding") || equalFold(kv.first, "Content-Length");
        });
      }
      result = std::move(resp);
    }
    // The handle goes back to the pool: drop pointers into this call's data.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(list);
    return result;
  }

  Error transportError(CURL* h, const Request& req, CURLcode rc, const char* errbuf, const Transfer& t) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    UrlParts url = parseUrl(req.url);

    // The peer as Go's dialer names it: the address tried, else the URL's.
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
    std::string remote =
        ip != nullptr && *ip != '\0' && port > 0 ? joinHostPort(ip, port) : joinHostPort(url.host, url.port);
    char* localIp = nullptr;
    long localPort = 0;
    curl_easy_getinfo(h, CURLINFO_LOCAL_IP, &localIp);
    curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &localPort);
    std::string local = localIp != nullptr && *localIp != '\0' ? joinHostPort(localIp, localPort) : "";
    std::string conn = local.empty() ? remote : local + "->" + remote;

    std::string cause;
    ErrorKind kind = ErrorKind::generic;
    switch (rc) {
      case CURLE_ABORTED_BY_CALLBACK:
        kind = ErrorKind::closed;
        cause = "client closed";
        break;
      case CURLE_OPERATION_TIMEDOUT:
        kind = ErrorKind::timeout;
        if (opts_.timeout.count() == 0)
          cause = "dial tcp " + remote + ": i/o timeout";
        else if (t.headersDone)
          cause = "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
        else
          cause = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
        break;
      case CURLE_COULDNT_CONNECT:
        cause = "dial tcp " + remote +
                ": connect: " + (osErrno != 0 ? errnoText(static_cast<int>(osErrno)) : lowerFirst(detail));
        break;
      case CURLE_COULDNT_RESOLVE_HOST: cause = "dial tcp: lookup " + url.host + ": no such host"; break;
      case CURLE_COULDNT_RESOLVE_PROXY: cause = "proxyconnect tcp: " + lowerFirst(detail); break;
      case CURLE_UNSUPPORTED_PROTOCOL: cause = "unsupported protocol scheme " + quoted(url.scheme); break;
      case CURLE_URL_MALFORMAT:
        cause = req.url.find("://") == std::string::npos ? "unsupported protocol scheme \"\""
                                                         : "invalid URL: " + lowerFirst(detail);
        break;
      case CURLE_GOT_NOTHING: cause = "EOF"; break;
      case CURLE_PARTIAL_FILE: cause = "unexpected EOF"; break;
      case CURLE_RECV_ERROR:
        cause =
            osErrno != 0 ? "read tcp " + conn + ": read: " + errnoText(static_cast<int>(osErrno)) : lowerFirst(detail);
        break;
      case CURLE_SEND_ERROR:
        cause = osErrno != 0 ? "write tcp " + conn + ": write: " + errnoText(static_cast<int>(osErrno))
                             : lowerFirst(detail);
        break;
      case CURLE_PEER_FAILED_VERIFICATION: cause = verifyCause(detail, url.host); break;
      case CURLE_SSL_CONNECT_ERROR:
        cause = detail.find("wrong version number") != std::string::npos
                    ? "http: server gave HTTP response to HTTPS client"
                    : "tls: " + lowerFirst(detail);
        break;
      case CURLE_WEIRD_SERVER_REPLY: cause = "malformed HTTP response: " + lowerFirst(detail); break;
      default: cause = lowerFirst(detail); break;
    }
    return Error(requestError(req, cause), kind);
  }

  static std::string verifyCause(const std::string& detail, const std::string& host) {
    const std::string prefix = "tls: failed to verify certificate: ";
    if (detail.find("local issuer") != std::string::npos || detail.find("self-signed") != std::string::npos ||
        detail.find("self signed") != std::string::npos)
      return prefix + "x509: certificate signed by unknown authority";
    if (detail.find("expired") != std::string::npos || detail.find("not yet valid") != std::string::npos)
      return prefix + "x509: certificate has expired or is not yet valid";
    if (detail.find("subject name") != std::string::npos || detail.find("does not match") != std::string::npos)
      return prefix + "x509: certificate is not valid for " + host;
    return prefix + lowerFirst(detail);
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
  }

  ClientOptions opts_;
  std::atomic<bool> cancelled_{false};
  std::string caFile_;
  std::string caDir_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::unique_ptr<Client> makeCurlClient(const ClientOptions& opts) { return std::make_unique<CurlClient>(opts); }

}  // namespace brask::http::net
