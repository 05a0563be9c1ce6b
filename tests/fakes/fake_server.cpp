/*
 * Runs an httplib server on a background thread, records each request and picks its answer from a
 * route table. A request enters handle(), which stores a copy and wakes waiting tests; answerFor()
 * then finds the route and runs its handler if it has one, and a delay may follow before the
 * response is filled in. One mutex guards the records, routes, default answer and stopped flag,
 * and one condition variable serves both waiting tests and delayed answers. Routes and records
 * survive stop(), so start() resumes with them.
 */
#include "fakes/fake_server.h"

#include <httplib.h>
#include <strings.h>

#include <list>
#include <stdexcept>
#include <utility>

#include "core/http.h"
#include "fakes/test_ca.h"

namespace brask::fakes {

namespace {

// One thread per connection, so a delayed answer never holds up another
// request; shutdown joins them all.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  // Destroying a joinable std::thread ends the process, so leftover threads are joined here. After
  // an earlier shutdown() the list is empty and this does nothing.
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    // Join the threads that are done, so a long test does not pile them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // The flag is set as the thread's last step, so this join hardly waits although the lock is
      // held.
      if (*it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    // An atomic cannot be copied or moved, so the list entry and the thread share one through a
    // pointer.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          *done = true;
                        }),
                        done});
  }

  void shutdown() override {
    // The list is swapped out under the lock and joined without it, so slow workers do not keep
    // the mutex taken.
    std::list<Worker> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  // Sizes are compared first because strncasecmp over the asked length alone would let "Accept"
  // match "Accept-Encoding".
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  return "";
}

std::string FakeRequest::queryParam(std::string_view name) const {
  // Borrows the query parser of http::ServerRequest, which needs only the query filled in here.
  http::ServerRequest r;
  r.query = query;
  return r.queryParam(name);
}

FakeAnswer FakeAnswer::json(int status, std::string body) {
  return FakeAnswer{status, std::move(body), {{"Content-Type", "application/json"}}, {}};
}

FakeAnswer FakeAnswer::text(int status, std::string body) {
  return FakeAnswer{status, std::move(body), {{"Content-Type", "text/plain; charset=utf-8"}}, {}};
}

FakeServer::FakeServer(Scheme scheme) : scheme_(scheme), default_(FakeAnswer::text(404, "404 page not found\n")) {
  start();
}

FakeServer::FakeServer(Scheme scheme, int port)
    : scheme_(scheme), port_(port), default_(FakeAnswer::text(404, "404 page not found\n")) {
  start();
}

FakeServer::~FakeServer() {
  // Stopping first lets running requests finish and mark their routes, so verify() sees the final
  // state.
  stop();
  verify();
}

std::string FakeServer::url() const {
  return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::route(std::string method, std::string path, Route r) {
  std::lock_guard lock(mu_);
  auto& slot = routes_[{std::move(method), std::move(path)}];
  // A stub set again keeps what it was: used, or owed a request.
  r.used = slot.used;
  // mayGoUnused comes from the new route, so on() over an offered path that was not yet requested
  // makes it owe a request.
  slot = std::move(r);
}

void FakeServer::on(std::string method, std::string path, FakeAnswer answer) {
  route(std::move(method), std::move(path), Route{std::move(answer)});
}

void FakeServer::on(std::string method, std::string path, FakeHandler handler) {
  route(std::move(method), std::move(path), Route{std::move(handler)});
}

void FakeServer::offer(std::string method, std::string path, FakeHandler handler) {
  route(std::move(method), std::move(path), Route{std::move(handler), true});
}

void FakeServer::setDefault(FakeAnswer answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
  unmatchedAllowed_ = true;
}

void FakeServer::setDefault(FakeHandler handler) {
  std::lock_guard lock(mu_);
  default_ = std::move(handler);
  unmatchedAllowed_ = true;
}

void FakeServer::allowUnmatched() {
  std::lock_guard lock(mu_);
  unmatchedAllowed_ = true;
}

void FakeServer::verify() {
  std::vector<std::string> problems;
  {
    std::lock_guard lock(mu_);
    // The list is emptied as it is read, so a second call, such as the destructor's, tells only
    // what came since.
    for (auto& r : std::exchange(unmatched_, {})) problems.push_back("unmatched request " + r);
    for (auto& [key, r] : routes_) {
      if (r.used || r.mayGoUnused) continue;
      problems.push_back("unused stub " + key.first + " " + key.second);
      r.mayGoUnused = true;  // told once
    }
  }
  for (const auto& p : problems) reportFakeProblem("fake server " + url() + ": " + p);
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeServer::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool FakeServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  return waitFor([n](const std::vector<FakeRequest>& reqs) { return reqs.size() >= n; }, limit);
}

bool FakeServer::waitFor(const std::function<bool(const std::vector<FakeRequest>&)>& cond,
                         std::chrono::milliseconds limit) const {
  // The condition runs with mu_ held, so it must look only at the vector it is given; calling
  // requests() from it would deadlock.
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return cond(requests_); });
}

void FakeServer::clearRequests() {
  std::lock_guard lock(mu_);
  // The used marks on routes stay, so a stub already requested is not reported as unused after
  // this.
  requests_.clear();
}

FakeAnswer FakeServer::answerFor(const FakeRequest& r) {
  std::variant<FakeAnswer, FakeHandler> answer;
  {
    std::lock_guard lock(mu_);
    auto find = [&](const std::string& path) -> Route* {
      for (const std::string& method : {r.method, std::string("*")}) {
        auto it = routes_.find({method, path});
        if (it != routes_.end()) return &it->second;
      }
      return nullptr;
    };
    Route* found = find(r.path);
    // Then the nearest "/*" route above the path.
    for (auto cut = r.path.rfind('/'); found == nullptr && cut != std::string::npos;
         cut = cut == 0 ? std::string::npos : r.path.rfind('/', cut - 1))
      found = find(r.path.substr(0, cut) + "/*");
    if (found != nullptr) {
      found->used = true;
      // Copied out because the route may be replaced by another thread once the lock is released.
      answer = found->answer;
    } else {
      if (!unmatchedAllowed_) unmatched_.push_back(r.method + " " + r.path);
      answer = default_;
    }
  }
  // Handlers run unlocked: they may take their time or call back into us.
  if (auto* fn = std::get_if<FakeHandler>(&answer)) return (*fn)(r);
  return std::get<FakeAnswer>(answer);
}

void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  FakeRequest r;
  r.method = req.method;
  auto q = req.target.find('?');
  // Without a "?" q is npos and the whole target is the path; "/x?a=1" gives path "/x" and query
  // "a=1".
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib files the peer's address among the headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  r.remoteAddr = req.remote_addr + ":" + std::to_string(req.remote_port);
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer is made, so a test can wait for a request whose handler is still
    // blocked.
    requests_.push_back(r);
  }
  cv_.notify_all();

  FakeAnswer a = answerFor(r);
  if (a.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Arriving requests also signal cv_, so the predicate keeps them from cutting the delay short;
    // only stop() does. The answer is still filled in afterwards.
    cv_.wait_for(lock, a.delay, [this] { return stopped_; });
  }
  res.status = a.status;
  // Kept apart because set_content() takes the type as its own argument. A body without a type
  // goes out as plain text; with neither, no content is set.
  std::string contentType;
  for (const auto& [k, v] : a.headers) {
    if (strcasecmp(k.c_str(), "Content-Type") == 0)
      contentType = v;
    else
      res.set_header(k, v);
  }
  if (!contentType.empty() || !a.body.empty())
    res.set_content(a.body, contentType.empty() ? "text/plain; charset=utf-8" : contentType);
}

void FakeServer::start() {
  // Held until the accept loop runs, so a request that arrives early waits in handle() until
  // start() is done.
  std::lock_guard lock(mu_);
  if (!stopped_) return;
  if (scheme_ == Scheme::https) {
    const auto& ca = TestCA::shared();
    server_ = std::make_unique<httplib::SSLServer>(ca.certFile().c_str(), ca.keyFile().c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("fake server: cannot set up TLS");
  // httplib takes ownership of the queue and deletes it when listening ends.
  server_->new_task_queue = [] { return new ThreadPerConnection(); };
  // One answer per connection: an idle keep-alive connection would hold
  // stop() up for seconds.
  server_->set_keep_alive_max_count(1);
  server_->set_tcp_nodelay(true);
  httplib::Server::Handler h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", h);
  server_->Post(".*", h);
  server_->Put(".*", h);
  server_->Patch(".*", h);
  server_->Delete(".*", h);
  server_->Options(".*", h);
  // Zero only before the first bind; the port chosen then is kept, so a later start() asks for the
  // same one.
  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("fake server: cannot bind 127.0.0.1:" + std::to_string(port_));
  }
  stopped_ = false;
  // The thread holds a plain pointer, so server_ must not be reset before the thread is joined.
  thread_ = std::thread([srv = server_.get()] { srv->listen_after_bind(); });
  // stop() does nothing until the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Must not be called from a handler: joining the listening thread waits for the running handlers,
// so it would wait for itself.
void FakeServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();  // ends delays
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

}  // namespace brask::fakes
