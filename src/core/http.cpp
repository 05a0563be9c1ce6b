// The part of the HTTP layer that every command links: the loaders of the
// modules libbrask_net.so (the libcurl client) and libbrask_server.so (the
// server), and the helpers that need neither (headers, escaping,
// redaction). The two are apart so that a command that only makes requests
// never pays for relocating the server's libraries.
//
// Nothing here may include curl: linking it into the executable would make
// every start pay for loading libcurl and OpenSSL.

#include "core/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "core/module.h"
#include "core/process.h"
#include "core/request_log.h"
#include "net/module_abi.h"

namespace brask::http {

namespace {

// --- module loading ----------------------------------------------------------

struct ClientModule {
  std::string error;  // set when loading failed
  // Stays null when the module or its entry point is missing, so newClient() tests `error` before
  // calling it.
  module::NewClientFn newClient = nullptr;
};

// The server's counterpart of ClientModule, loaded separately and with an error of its own.
struct ServerModule {
  std::string error;
  module::NewServerFn newServer = nullptr;
};

// Loads the client module on the first call and returns the same result ever after. A failure is
// kept too: the load is not tried again in this process. call_once makes simultaneous first calls
// wait for the one that loads.
const ClientModule& clientModule() {
  static ClientModule m;
  static std::once_flag once;
  std::call_once(once, [] {
    brask::module::Loaded l =
        brask::module::load("HTTP module", BRASK_NET_MODULE_NAME, module::kClientAbiVersionSymbol, module::kAbiVersion);
    // Copied before the handle is tested, so that the loader's own message is kept when there is
    // no handle.
    m.error = l.error;
    if (l.handle == nullptr) return;
    m.newClient = reinterpret_cast<module::NewClientFn>(brask::module::symbol(l.handle, module::kNewClientSymbol));
    // A module that loads but lacks the symbol becomes an ordinary error, so callers need to test
    // only `error`.
    if (m.newClient == nullptr) m.error = "load HTTP module " BRASK_NET_MODULE_NAME ": missing entry points";
  });
  return m;
}

// Works as clientModule does, with its own once_flag, so loading one module does not load the
// other.
const ServerModule& serverModule() {
  static ServerModule m;
  static std::once_flag once;
  std::call_once(once, [] {
    brask::module::Loaded l = brask::module::load("HTTP module", BRASK_SERVER_MODULE_NAME,
                                                  module::kServerAbiVersionSymbol, module::kAbiVersion);
    m.error = l.error;
    if (l.handle == nullptr) return;
    m.newServer = reinterpret_cast<module::NewServerFn>(brask::module::symbol(l.handle, module::kNewServerSymbol));
    if (m.newServer == nullptr) m.error = "load HTTP module " BRASK_SERVER_MODULE_NAME ": missing entry points";
  });
  return m;
}

// Stands in for the real client when the module could not be loaded, so that
// the failure surfaces where a request is made, as any transport error would.
class UnavailableClient final : public Client {
 public:
  explicit UnavailableClient(std::string why) : why_(std::move(why)) {}
  // Each request fails with the same text, the one recorded when the client was made.
  Result<Response> send(const Request&) override { return fail(why_); }

 private:
  std::string why_;
};

// --- requests sent by a child process ------------------------------------------
//
// Parent and child (`brask __http`) speak in fields, each its length in
// decimal, a colon and its bytes. The request: a version mark, the time-out
// in milliseconds, method, URL, the number of headers and each name and
// value, the body, then "1", user and password for Basic authentication or
// "0". What came of it: "ok", the status, the headers as above and the body;
// or "error", the error's kind and its message.

constexpr std::string_view kChildVersion = "brask-http-1";

// "GET" becomes "3:GET". As the length comes first, the bytes may themselves hold colons, newlines
// or zeros without any escaping.
void putField(std::string& out, std::string_view v) {
  out.append(std::to_string(v.size())).push_back(':');
  out.append(v);
}

// The next field of `in`, or nullopt when there is none.
std::optional<std::string> takeField(std::string_view& in) {
  auto colon = in.find(':');
  // One to ten digits are accepted, which keeps `len` at 9999999999 or below. An empty length is
  // refused rather than read as 0; an empty field is written "0:".
  if (colon == std::string_view::npos || colon == 0 || colon > 10) return std::nullopt;
  std::size_t len = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<std::size_t>(c - '0');
  }
  // Compared by subtraction, so that a large `len` cannot wrap a sum around and pass the test.
  if (in.size() - colon - 1 < len) return std::nullopt;
  std::string v(in.substr(colon + 1, len));
  // From "3:GET4:/abc" this removes 5 bytes and leaves "4:/abc". On the failures above `in` is
  // untouched.
  in.remove_prefix(colon + 1 + len);
  return v;
}

// Reads a field as a non-negative decimal number. With at most 18 digits stoll can neither
// overflow nor throw, and a sign is refused as a non-digit. A field that is not a number has still
// been consumed, so callers give up instead of retrying.
std::optional<long long> takeNumber(std::string_view& in) {
  auto f = takeField(in);
  if (!f || f->empty() || f->size() > 18 || f->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoll(*f);
}

// Writes the count first, since nothing else tells the reader where the headers end and the body
// begins. Order and repeated names are kept.
void putHeaders(std::string& out, const Headers& headers) {
  putField(out, std::to_string(headers.size()));
  for (const auto& [k, v] : headers) {
    putField(out, k);
    putField(out, v);
  }
}

// Reads what putHeaders wrote. The count is not used to reserve memory, so an overstated one just
// ends at the first missing field. On false `headers` may hold the pairs read so far, and the
// callers drop the whole message.
bool takeHeaders(std::string_view& in, Headers& headers) {
  auto n = takeNumber(in);
  if (!n) return false;
  for (long long i = 0; i < *n; i++) {
    auto k = takeField(in);
    auto v = takeField(in);
    if (!k || !v) return false;
    headers.emplace_back(std::move(*k), std::move(*v));
  }
  return true;
}

// The brask executable beside this one, or "" when there is none.
std::string siblingBrask() {
  std::string path = brask::module::executableDir() + "/brask";
  // access(2) tests the execute permission, so a file that is there but may not be run also counts
  // as none.
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

class ChildProcessClient final : public Client {
 public:
  ChildProcessClient(std::string program, ClientOptions opts) : program_(std::move(program)), opts_(opts) {}

  // Kills the children in flight; every later request fails at once.
  void cancel() override { stop_.request_stop(); }

  // Writes the request as fields, runs the child with them as its input and decodes the answer;
  // sendForParent is the other end, and the order of fields must match there. A request that
  // failed in the child arrives as an "error" answer, while a child that could not be run or
  // exited badly is reported here.
  Result<Response> send(const Request& req) override {
    auto closed = [&req] { return fail(Error(requestError(req, "client closed"), ErrorKind::closed)); };
    if (stop_.stop_requested()) return closed();
    std::string in;
    putField(in, kChildVersion);
    // The child applies the time-out to its own client; no limit is set on the process here.
    putField(in, std::to_string(opts_.timeout.count()));
    putField(in, req.method);
    putField(in, req.url);
    putHeaders(in, req.headers);
    putField(in, req.body);
    // Credentials travel with the rest in the child's input. Its argument list, which other users
    // can often see, holds just the program and "__http".
    putField(in, req.basicAuth ? "1" : "0");
    if (req.basicAuth) {
      putField(in, req.basicAuth->user);
      putField(in, req.basicAuth->password);
    }
    process::ProcessOptions p;
    p.argv = {program_, "__http"};
    p.input = std::move(in);
    // Whatever the child says on its own goes where this process's goes.
    p.err = process::Output::passThrough;
    p.stop = stop_.get_token();
    auto ran = process::runProcess(p);
    // Tested before the result because a child killed by cancel() would otherwise be reported as a
    // failed process. A cancel that comes just after the child finished also gives "client
    // closed", and the answer is dropped.
    if (stop_.stop_requested()) return closed();
    if (!ran) return fail(requestError(req, ran.error().message()));
    if (auto st = ran->status(); !st) return fail(requestError(req, "brask __http: " + st.error().message()));

    // A view into `ran->out`, which outlives it; takeField copies what it returns, so the response
    // keeps no reference to that buffer.
    std::string_view out = ran->out;
    auto kind = takeField(out);
    if (kind == "ok") {
      Response resp;
      auto status = takeNumber(out);
      // A missing or malformed part falls through to the "malformed answer" error at the end, so a
      // half-read response is not returned.
      if (status && takeHeaders(out, resp.headers)) {
        auto body = takeField(out);
        if (body) {
          resp.status = static_cast<int>(*status);
          resp.body = std::move(*body);
          return resp;
        }
      }
    } else if (kind == "error") {
      auto k = takeNumber(out);
      auto message = takeField(out);
      // The number is checked against the range of ErrorKind before the cast, so one outside it
      // counts as a malformed answer. The message is passed on as the child gave it, without a
      // second "Get URL:" in front.
      if (k && message && *k >= 0 && *k <= static_cast<long long>(ErrorKind::internal))
        return fail(Error(std::move(*message), static_cast<ErrorKind>(*k)));
    }
    return fail(requestError(req, "brask __http: malformed answer"));
  }

 private:
  std::string program_;
  ClientOptions opts_;
  std::stop_source stop_;
};

// --- escaping ----------------------------------------------------------------

enum class EscapeMode { pathSegment, queryComponent };

// Go's shouldEscape for the two modes brask needs.
bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path segment these four are escaped while "$", "&", "+", ":", "=" and "@" stay. In a
      // query component the whole group is escaped, as "&", "=" and "+" have a meaning there.
      if (mode == EscapeMode::pathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default: return true;
  }
}

// Escapes byte by byte, so a multi-byte character becomes several escapes. "a/b c" gives
// "a%2Fb%20c" as a path segment and "a%2Fb+c" as a query component.
std::string escape(std::string_view s, EscapeMode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Made unsigned first: a negative char would give a wrong index into the digit table below.
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == EscapeMode::queryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Gives -1 for a byte that is not a hexadecimal digit; unescapeQuery tests for that before it does
// any arithmetic.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strconv.Quote for the short fragments an escape error shows.
std::string quoteFragment(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x80) {
      // Keep a valid multi-byte sequence as it is; escape stray bytes.
      std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      // The length is checked first, so the loop below does not read past the end when a sequence
      // is cut short.
      bool valid = len > 0 && i + len <= s.size();
      for (std::size_t k = 1; valid && k < len; k++) valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
      if (valid) {
        out.append(s.substr(i, len));
        // The loop's own i++ adds the last step: for the two bytes c3 a9, i moves by 1 here and by
        // 1 there.
        i += len - 1;
      } else {
        out.append("\\x").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    } else {
      switch (c) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        // Other control bytes get two digits, so 0x01 is shown as \x01.
        default: out.append("\\x").push_back(kHex[c >> 4]); out.push_back(kHex[c & 15]);
      }
    }
  }
  out.push_back('"');
  return out;
}

// Matches the words anywhere in the name, in either case: "access_token" and "X-Api-Key" match,
// and so does "design", through "sig". Masking too much costs a little detail in a message; a
// missed name would show a secret.
bool secretName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  for (std::string_view word : {"token", "key", "secret", "password", "passwd", "auth", "sig"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

// Folds ASCII letters only and ignores the locale, which suits header names. Other bytes must be
// equal as they are.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first match wins when a header is repeated. A missing header and an empty one both give "".
std::string headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

// Splits at "&" and skips what it cannot read instead of failing: "a=1&b&c=%zz" gives a="1" and
// b="", and c is dropped for its bad escape. A repeated name keeps its values in the order they
// came.
std::multimap<std::string, std::string> parseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> values;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding a raw ";" is dropped whole, so "a=1;b=2&c=3" yields just c.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // A name without "=" gets an empty value. The split comes before unescaping, so an escaped "="
    // or "&" stays part of its name or value.
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    values.emplace(std::move(*key), std::move(*value));
  }
  return values;
}

// Parses the whole query on each call; code that needs several parameters can call parseQuery
// once. A missing parameter and an empty one both give "".
std::string ServerRequest::queryParam(std::string_view name) const {
  auto values = parseQuery(query);
  auto it = values.find(std::string(name));
  return it == values.end() ? std::string() : it->second;
}

ServerResponse ServerResponse::text(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Does not return null: when the module or the client cannot be had, the caller gets a client
// whose requests fail with the reason. Only a real client is wrapped in the request log.
std::shared_ptr<Client> newClient(ClientOptions opts) {
  const ClientModule& m = clientModule();
  if (!m.error.empty()) return std::make_shared<UnavailableClient>(m.error);
  // `opts` is passed by address and lives only until this function returns. The raw pointer that
  // comes back is owned here and goes straight into a shared_ptr.
  Client* c = m.newClient(&opts);
  if (c == nullptr) return std::make_shared<UnavailableClient>("create HTTP client: out of resources");
  return withRequestLog(std::shared_ptr<Client>(c));
}

// Unlike newClient, reports a module that cannot be loaded at once, as an error of its own. The
// server returned belongs to the caller.
Result<std::unique_ptr<Server>> newServer(ServerOptions opts) {
  const ServerModule& m = serverModule();
  if (!m.error.empty()) return fail(m.error);
  Server* s = m.newServer(&opts);
  if (s == nullptr) return fail("create HTTP server: out of resources");
  return std::unique_ptr<Server>(s);
}

// Without a brask executable to run beside this one, requests are made in this process instead, so
// the caller gets a client either way.
std::shared_ptr<Client> newChildProcessClient(ClientOptions opts) {
  std::string program = siblingBrask();
  if (program.empty()) return newClient(opts);
  return std::make_shared<ChildProcessClient>(std::move(program), opts);
}

// The child's half of ChildProcessClient::send. It reads to the end of the input, so the parent
// must close its side before anything is sent. A malformed request returns an error and writes no
// answer; a request that fails is still a success here, since the failure is what the answer
// reports.
Result<void> sendForParent(std::istream& in, std::ostream& out) {
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string_view rest = input;
  auto bad = [] { return fail("__http: malformed request"); };
  // Compared before the rest is read, so that a parent using another layout is refused. A missing
  // field, being nullopt, is unequal too.
  if (takeField(rest) != kChildVersion) return bad();
  auto timeout = takeNumber(rest);
  auto method = takeField(rest);
  auto url = takeField(rest);
  if (!timeout || !method || !url) return bad();
  Request req{.method = std::move(*method), .url = std::move(*url)};
  if (!takeHeaders(rest, req.headers)) return bad();
  auto body = takeField(rest);
  auto auth = takeField(rest);
  if (!body || !auth) return bad();
  req.body = std::move(*body);
  // Only "1" announces credentials; for another value the request goes out without them.
  if (*auth == "1") {
    auto user = takeField(rest);
    auto password = takeField(rest);
    if (!user || !password) return bad();
    req.basicAuth = BasicAuth{std::move(*user), std::move(*password)};
  }

  // Uses newClient and not newChildProcessClient, which could start yet another child for the same
  // request.
  auto got = newClient({std::chrono::milliseconds(*timeout)})->send(req);
  std::string answer;
  if (got) {
    putField(answer, "ok");
    putField(answer, std::to_string(got->status));
    putHeaders(answer, got->headers);
    putField(answer, got->body);
  } else {
    putField(answer, "error");
    // Sent as a number that send() casts back, so both ends must number ErrorKind alike.
    putField(answer, std::to_string(static_cast<int>(got.error().kind())));
    putField(answer, got.error().message());
  }
  out << answer;
  out.flush();
  return {};
}

std::string requestError(const Request& req, std::string_view cause) {
  // "Get", "Post", "Delete": the verb as Go's url.Error shows it.
  std::string verb = req.method.empty() ? "Get" : req.method.substr(0, 1);
  for (std::size_t i = 1; i < req.method.size(); i++) {
    char c = req.method[i];
    verb.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string out = verb + " \"";
  for (char c : redactUrl(req.url)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out.append("\": ").append(cause);
}

std::string escapePathSegment(std::string_view s) { return escape(s, EscapeMode::pathSegment); }

std::string escapeQuery(std::string_view s) { return escape(s, EscapeMode::queryComponent); }

// The multimap is sorted by name, so equal sets of names give the same order whatever the order of
// insertion. {a: "1 2", b: "x&y"} becomes "a=1+2&b=x%26y".
std::string encodeQuery(const std::multimap<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out.append(escapeQuery(k)).push_back('=');
    out.append(escapeQuery(v));
  }
  return out;
}

Result<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" at the end has i + 2 equal to the size and is refused. The
      // size is tested first, so the digits are not read past the end.
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0)
        return fail("invalid URL escape " + quoteFragment(s.substr(i, 3)));
      // "%2F" gives 2 * 16 + 15 = 47, which is "/". The result is a raw byte and need not be valid
      // UTF-8.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string redactUrl(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest = rest.substr(scheme + 3);
    // Ends at the first "/", "?" or "#", so an "@" further on is not taken for the end of the user
    // info.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The last "@" counts, so a password that itself holds an "@" is masked whole.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos)
        out.append(userinfo.substr(0, colon)).append(":xxxxx");
      else
        out.append(userinfo);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest = rest.substr(authority.size());
  }
  auto q = rest.find('?');
  out.append(rest.substr(0, q));
  if (q == std::string_view::npos) return out;
  rest = rest.substr(q + 1);
  auto hash = rest.find('#');
  std::string_view query = rest.substr(0, hash);
  out.push_back('?');
  bool first = true;
  // Runs at least once and copies empty pairs, so "?" alone and "a&&b" come out as they went in.
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && secretName(pair.substr(0, eq)))
      out.append(pair.substr(0, eq)).append("=xxxxx");
    else
      out.append(pair);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  // Still carries its "#", as the query was cut just before it.
  if (hash != std::string_view::npos) out.append(rest.substr(hash));
  return out;
}

}  // namespace brask::http
