// HTTP client and server, as brask uses them.
//
// The implementations live in two modules loaded on first use: the client
// (libcurl) in libbrask_net.so, the server in libbrask_server.so. Commands
// that make no request never pay for loading the HTTP and TLS stacks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace brask::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (case-insensitive), or "".
std::string headerValue(const Headers& headers, std::string_view name);

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::optional<BasicAuth> basicAuth;
};

struct Response {
  int status = 0;
  std::string body;
  Headers headers;
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

struct ClientOptions {
  // Overall limit on one request: connecting, sending and reading the whole
  // answer. Zero means no limit.
  std::chrono::milliseconds timeout{0};
};

// One client reuses its connections; it is safe to use from several threads.
class Client {
 public:
  virtual ~Client() = default;
  // Sends one request, without retry. A transport failure is an error worded
  // as `Post "http://host/path": <cause>` (kind timeout when the time-out
  // passed); any answer, whatever its status, is a Response.
  virtual Result<Response> send(const Request& req) = 0;
  // Aborts the requests in flight and fails every later one with kind
  // closed: how a service stops a long poll at shutdown.
  virtual void cancel() {}
};

// A new client. It trusts the system's CA store, SSL_CERT_FILE and
// SSL_CERT_DIR, and honours the usual proxy variables.
std::shared_ptr<Client> newClient(ClientOptions opts);

// A client for a long-running service that makes a request only now and
// then: each request is sent by a short-lived child process, the brask
// executable beside this one run as `brask __http`, so that this process
// never loads libcurl and the TLS libraries behind it (over a megabyte that
// a resident process would keep). Answers and errors are what newClient's
// client gives; a child that fails is an error worded as a transport error.
// Without a brask executable beside this one, this is newClient. cancel()
// does nothing.
std::shared_ptr<Client> newChildProcessClient(ClientOptions opts);

// The child's side: reads one request from `in`, as the client above writes
// it, sends it with newClient and writes what came of it to `out`. Fails
// only on input that is no such request.
Result<void> sendForParent(std::istream& in, std::ostream& out);

// How a request that got no answer is reported, as Go's net/http words it:
// `Post "http://host/path": <cause>`, the URL redacted.
std::string requestError(const Request& req, std::string_view cause);

// --- server -----------------------------------------------------------------

struct ServerRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query string, without "?"
  Headers headers;
  std::string body;
  std::string remoteAddr;
  std::string header(std::string_view name) const { return headerValue(headers, name); }
  // The first value of a query parameter, unescaped; "" when absent.
  std::string queryParam(std::string_view name) const;
};

// Writes a streamed answer. Every call returns false once the client has gone.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool write(std::string_view data) = 0;
  virtual bool flush() = 0;
  // True once the server began shutting down.
  virtual bool stopping() const = 0;
  // Waits up to `d`; returns early (true) when the server begins shutting down.
  virtual bool waitStop(std::chrono::milliseconds d) = 0;
};

struct ServerResponse {
  int status = 200;
  Headers headers;  // Content-Type among them
  std::string body;
  // When set, headers are sent at once and this function writes the body.
  std::function<void(StreamWriter&)> stream;

  static ServerResponse text(int status, std::string body);  // text/plain; charset=utf-8
  static ServerResponse json(int status, std::string body);  // application/json
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

// What keeps a server standing against hostile or broken clients: slow and
// idle connections, oversized requests, floods of connections. The defaults
// lie far beyond what any real peer of the services needs; tests lower them.
struct ServerOptions {
  // A request head (request line and headers) must be read whole within this
  // time, counted from the connection's start for its first request and from
  // the first byte of each later one. Slow senders are cut off after it.
  std::chrono::milliseconds headerTimeout{10000};
  // A whole request, head and body, within this time of its start.
  std::chrono::milliseconds requestTimeout{30000};
  // An idle keep-alive connection is closed after this time without a byte.
  std::chrono::milliseconds idleTimeout{60000};
  // A client that takes no part of an answer for this long is dropped.
  std::chrono::milliseconds writeTimeout{30000};
  // A longer head is refused with 431 (a request line longer than 8 KiB,
  // with 414).
  std::size_t maxHeaderBytes = 64 * 1024;
  // A request body declared or found longer is refused with 413 as soon as
  // that is known, before the body is read.
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  // Connections held at once. At the bound, a new connection pushes out the
  // connection that has waited longest for a request (idle, or still
  // sending one); when every connection runs a request, it gets a 503.
  std::size_t maxConnections = 512;
  // Called once a request has been answered, on the thread that answered
  // it: route is the registered path that served it, or "other".
  std::function<void(std::string_view route, const ServerRequest&, int status, std::chrono::nanoseconds took)>
      onRequest;
};

// A server with exact-path routes. Requests run on worker threads, and a
// worker held by a handler that blocks or streams is replaced, so such a
// handler never keeps another request waiting. Unrouted paths answer 404
// "404 page not found\n".
//
// Framing is strict, as request smuggling demands: empty lines before a
// request line are skipped; a malformed request line or header, a bad
// Content-Length, both Content-Length and Transfer-Encoding, or a bad chunk
// gets one 400 (501 for a transfer coding other than chunked) and the
// connection is closed, nothing more read from it.
class Server {
 public:
  virtual ~Server() = default;
  virtual void handle(std::string path, Handler handler) = 0;
  // Binds host:port (port 0 picks a free one). Fails with "listen tcp
  // host:port: bind: address already in use" and the like.
  virtual Result<void> bind(const std::string& host, int port) = 0;
  virtual int port() const = 0;
  // Serves until shutdown() is called; returns then.
  virtual Result<void> serve() = 0;
  // Stops accepting, tells streams to end, and waits up to `deadline` for
  // running requests. Returns an error when the deadline passed first.
  virtual Result<void> shutdown(std::chrono::milliseconds deadline) = 0;
};

Result<std::unique_ptr<Server>> newServer(ServerOptions opts = {});

// --- escaping ---------------------------------------------------------------

// One URL path segment, as Go's url.PathEscape writes it.
std::string escapePathSegment(std::string_view s);
// A query value, as Go's url.QueryEscape writes it (space as "+").
std::string escapeQuery(std::string_view s);
// Keys sorted, "k=v&k2=v2", each part query-escaped (Go's url.Values.Encode).
std::string encodeQuery(const std::multimap<std::string, std::string>& values);
// Reverses escapeQuery; "+" becomes a space. Fails on a bad "%" sequence.
Result<std::string> unescapeQuery(std::string_view s);
// The pairs of a query string as Go's url.ParseQuery reads them: split on
// "&", a pair holding ";" or a bad escape skipped, a pair without "=" an
// empty value; repeated keys keep their order.
std::multimap<std::string, std::string> parseQuery(std::string_view raw);

// ASCII letters compared without regard to case, as header names are.
bool equalFold(std::string_view a, std::string_view b);

// The URL as error messages may show it: a password in the user part becomes
// "xxxxx" (as Go's URL.Redacted writes it), and so does the value of every
// query parameter whose name suggests a secret (token, key, secret, password,
// auth, sig, as in "access_token" or "api_key").
std::string redactUrl(std::string_view url);

}  // namespace brask::http
