/*
 * Turns counts kept in atomics into a text page of metrics and registers figures about the process
 * and its HTTP requests. A Registry owns its families; a family makes a child per set of label
 * values on first use, and callers update that child without a lock. At each request for the page,
 * answer() calls render(), which walks the entries in order of registration, reads the children or
 * calls the stored functions, and appends one line per sample. Locks are taken registry first,
 * then family; with() needs the family's alone.
 */
#include "core/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <variant>

#include "core/fs.h"
#include "core/text.h"

namespace brask::metrics {

namespace {

// Label values escape backslash, double quote and line feed; help texts
// backslash and line feed.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  // One pass over the input, so a backslash added here is not escaped again. With `quote` false a
  // double quote passes unchanged.
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

// NaN and the infinities come first because fmt would spell them "nan" and "inf". Whole numbers
// are written without a fraction, 3.0 as "3"; the 1e15 limit keeps the cast well within long long.
// 0.25 stays "0.25".
void appendNumber(std::string& out, double v) {
  if (std::isnan(v))
    out += "NaN";
  else if (std::isinf(v))
    out += v > 0 ? "+Inf" : "-Inf";
  else if (v == std::floor(v) && std::fabs(v) < 1e15)
    out += fmt::format("{}", static_cast<long long>(v));
  else
    out += fmt::format("{}", v);
}

// name{a="x",b="y"[,extra]} value\n
void appendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extra, double v) {
  // `extra` is a finished label such as le="0.5" and goes out unescaped, so the caller must have
  // escaped it. With label route it gives {route="/a",le="0.5"}, without labels {le="0.5"}, and
  // with neither the braces are left out.
  out += name;
  if (!names.empty() || !extra.empty()) {
    out += '{';
    bool first = true;
    // Stops at the shorter list, so a mismatch in number drops labels instead of reading past the
    // end.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (!first) out += ',';
      first = false;
      out.append(names[i]).append("=\"");
      appendEscaped(out, values[i], true);
      out += '"';
    }
    if (!extra.empty()) {
      if (!first) out += ',';
      out += extra;
    }
    out += '}';
  }
  out += ' ';
  appendNumber(out, v);
  out += '\n';
}

}  // namespace

// One zeroed slot per bound and none for +Inf: what exceeds the last bound shows in count_ alone.
// The bounds are copied, so the caller's vector need not outlive the call.
Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size())) {}

// Adds to the first bound that is not below `v`, which needs ascending bounds: with 0.1, 0.5 and
// 1, the value 0.3 goes to the slot of 0.5. A value above the last bound, or NaN, enters no slot
// but still counts in sum_ and count_.
void Histogram::observe(double v) {
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    if (v <= bounds_[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// The slots are loaded one after another, not as a snapshot; an observation made meanwhile may or
// may not be included.
std::vector<std::uint64_t> Histogram::bucketCounts() const {
  std::vector<std::uint64_t> out(bounds_.size());
  for (std::size_t i = 0; i < bounds_.size(); ++i) out[i] = buckets_[i].load(std::memory_order_relaxed);
  return out;
}

const std::vector<double>& durationBuckets() {
  static const std::vector<double> b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 7.5, 10};
  return b;
}

// Copies the views into strings to form the map key, so they need to live no longer than the call.
template <class T>
T& Family<T>::with(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key;
  key.reserve(values.size());
  for (std::string_view v : values) key.emplace_back(v);
  return with(key);
}

// Lookup and creation share one lock, so two threads asking for the same new values get the same
// child. The map holds children by pointer and nothing here erases them, so the reference stays
// good while the family lives and can be kept to skip the lookup.
template <class T>
T& Family<T>::with(const std::vector<std::string>& values) {
  std::lock_guard lock(mu_);
  auto it = children_.find(values);
  if (it == children_.end()) it = children_.emplace(values, make_()).first;
  return *it->second;
}

// The header only declares with(), so the types used elsewhere must be instantiated here; a family
// of a new type needs its own line.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// `family` decides how render() reads the entry, while `type` is just the word on the TYPE line.
// `bounds` is filled for histograms and empty otherwise.
struct Registry::Entry {
  std::string name;
  std::string help;
  std::string type;
  std::vector<std::string> labelNames;
  std::vector<double> bounds;
  std::variant<std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>, std::unique_ptr<Family<Histogram>>,
               std::function<std::vector<Sample>()>>
      family;
};

// The family gets a copy of the label names before the entry takes the original by move. Since the
// entry holds the family by pointer, the returned reference survives growth of entries_.
Family<Counter>& Registry::counter(std::string name, std::string help, std::vector<std::string> labelNames) {
  auto* f = new Family<Counter>(labelNames, [] { return std::make_unique<Counter>(); });
  add(std::make_unique<Entry>(Entry{
      std::move(name), std::move(help), "counter", std::move(labelNames), {}, std::unique_ptr<Family<Counter>>(f)}));
  return *f;
}

Family<Gauge>& Registry::gauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  auto* f = new Family<Gauge>(labelNames, [] { return std::make_unique<Gauge>(); });
  add(std::make_unique<Entry>(
      Entry{std::move(name), std::move(help), "gauge", std::move(labelNames), {}, std::unique_ptr<Family<Gauge>>(f)}));
  return *f;
}

Family<Histogram>& Registry::histogram(std::string name, std::string help, std::vector<std::string> labelNames,
                                       const std::vector<double>& bounds) {
  // The maker captures its own copy of the bounds, as children are made long after this call. The
  // entry's copy must be equal to it: render() uses its length to index a child's buckets.
  auto* f = new Family<Histogram>(labelNames, [bounds] { return std::make_unique<Histogram>(bounds); });
  add(std::make_unique<Entry>(Entry{std::move(name), std::move(help), "histogram", std::move(labelNames), bounds,
                                    std::unique_ptr<Family<Histogram>>(f)}));
  return *f;
}

// Defined here, where Entry is complete, because destroying the entries' unique_ptr needs the full
// type.
Registry::Registry() = default;
Registry::~Registry() = default;

// Names are not compared with those already present, so registering one twice would write two
// families of that name.
void Registry::add(std::unique_ptr<Entry> e) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

// Shares its variant alternative with counterFunc(); the two differ in the type word alone.
void Registry::gaugeFunc(std::string name, std::string help, std::vector<std::string> labelNames,
                         std::function<std::vector<Sample>()> read) {
  add(std::make_unique<Entry>(
      Entry{std::move(name), std::move(help), "gauge", std::move(labelNames), {}, std::move(read)}));
}

void Registry::counterFunc(std::string name, std::string help, std::vector<std::string> labelNames,
                           std::function<std::vector<Sample>()> read) {
  add(std::make_unique<Entry>(
      Entry{std::move(name), std::move(help), "counter", std::move(labelNames), {}, std::move(read)}));
}

// Holds the registry's lock throughout, `read` functions included, so such a function must not
// register with or render the same registry. A family without children still gets its HELP and
// TYPE lines.
std::string Registry::render() const {
  std::string out;
  out.reserve(8192);
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    out.append("# HELP ").append(e->name).append(" ");
    appendEscaped(out, e->help, false);
    out.append("\n# TYPE ").append(e->name).append(" ").append(e->type).append("\n");
    if (auto* c = std::get_if<std::unique_ptr<Family<Counter>>>(&e->family)) {
      // Keeps with() from adding to the map during the walk; updates of existing children go on
      // meanwhile.
      std::lock_guard fl((*c)->mu_);
      for (const auto& [values, child] : (*c)->children_)
        appendSample(out, e->name, e->labelNames, values, "", static_cast<double>(child->value()));
    } else if (auto* g = std::get_if<std::unique_ptr<Family<Gauge>>>(&e->family)) {
      std::lock_guard fl((*g)->mu_);
      for (const auto& [values, child] : (*g)->children_)
        appendSample(out, e->name, e->labelNames, values, "", child->value());
    } else if (auto* h = std::get_if<std::unique_ptr<Family<Histogram>>>(&e->family)) {
      std::lock_guard fl((*h)->mu_);
      for (const auto& [values, child] : (*h)->children_) {
        // The count is read first: buckets and sum may run ahead of it by
        // an observation in flight, never behind.
        std::uint64_t count = child->count();
        std::vector<std::uint64_t> buckets = child->bucketCounts();
        double sum = child->sum();
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < e->bounds.size(); ++i) {
          // Slots hold separate counts, but the format wants running totals. Bounds 0.1, 0.5, 1
          // with observations 0.05, 0.3, 0.4, 2 give slots 1, 2, 0, written as 1, 3, 3, then 4 for
          // +Inf. The min() keeps a bucket from exceeding the +Inf line when observations arrive
          // during the reads.
          cumulative += buckets[i];
          std::string le = "le=\"";
          appendNumber(le, e->bounds[i]);
          le += '"';
          appendSample(out, e->name + "_bucket", e->labelNames, values, le,
                       static_cast<double>(std::min(cumulative, count)));
        }
        appendSample(out, e->name + "_bucket", e->labelNames, values, "le=\"+Inf\"", static_cast<double>(count));
        appendSample(out, e->name + "_sum", e->labelNames, values, "", sum);
        appendSample(out, e->name + "_count", e->labelNames, values, "", static_cast<double>(count));
      }
    } else if (auto* f = std::get_if<std::function<std::vector<Sample>()>>(&e->family)) {
      for (const Sample& s : (*f)()) appendSample(out, e->name, e->labelNames, s.labels, "", s.value);
    }
  }
  return out;
}

namespace {

// Fields of /proc/self/stat after the command name, which may hold spaces.
std::vector<std::string> procStatFields() {
  auto data = fs::readFile("/proc/self/stat");
  if (!data) return {};
  // The last ')' is sought because the name may contain one itself: "42 (a) b) S 1" gives S as
  // field 0.
  auto close = data->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(data->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// What follows `prefix` on the first line of `path` that starts with it,
// "" when the file cannot be read or has no such line.
std::string procLine(const std::string& path, std::string_view prefix) {
  auto data = fs::readFile(path);
  if (!data) return "";
  std::string_view rest = *data;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

double bootTime() {
  const std::string btime = procLine("/proc/stat", "btime ");
  return btime.empty() ? 0 : std::stod(btime);
}

// Entries starting with a dot are "." and "..". With descriptors 0, 1 and 2 open the listing shows
// four, the fourth being opendir()'s own, and the result is 3.
double countFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  double n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') n += 1;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

double maxFds() {
  // Extraction skips the padding after the prefix and takes the first column, the soft limit.
  // "unlimited" becomes infinity, which appendNumber() writes as +Inf.
  std::istringstream f(procLine("/proc/self/limits", "Max open files"));
  std::string soft;
  f >> soft;
  if (soft.empty()) return 0;
  return soft == "unlimited" ? INFINITY : std::stod(soft);
}

std::vector<Sample> one(double v) { return {Sample{{}, v}}; }

}  // namespace

void addProcessMetrics(Registry& r) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Fields after the name, counted from 0: state is 0, utime 11, stime 12,
  // num_threads 17, starttime 19, rss 21.
  double start = 0;
  // The start time is fixed, so it is worked out once and captured, unlike the figures below,
  // which are read at each scrape. Field 19 counts clock ticks since boot: 5000 at 100 ticks per
  // second and a boot time of 1000 give 1050.
  if (auto f = procStatFields(); f.size() > 21) start = bootTime() + std::stod(f[19]) / tick;
  r.gaugeFunc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {},
              [start] { return one(start); });
  r.gaugeFunc("process_resident_memory_bytes", "Resident memory size in bytes.", {}, [page] {
    // The kernel reports rss in pages, hence the factor: 2560 pages of 4096 bytes are 10485760.
    auto f = procStatFields();
    return one(f.size() > 21 ? std::stod(f[21]) * page : 0);
  });
  r.gaugeFunc("process_open_fds", "Number of open file descriptors.", {}, [] { return one(countFds()); });
  r.gaugeFunc("process_max_fds", "Maximum number of open file descriptors.", {}, [] { return one(maxFds()); });
  r.gaugeFunc("process_threads", "Number of OS threads in the process.", {}, [] {
    auto f = procStatFields();
    return one(f.size() > 17 ? std::stod(f[17]) : 0);
  });
  r.counterFunc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}, [tick] {
    auto f = procStatFields();
    return one(f.size() > 12 ? (std::stod(f[11]) + std::stod(f[12])) / tick : 0);
  });
}

std::function<void(std::string_view, const http::ServerRequest&, int, std::chrono::nanoseconds)> httpRecorder(
    Registry& r, const std::string& prefix) {
  auto& requests = r.counter(prefix + "_http_requests_total", "HTTP requests answered, by route and status code.",
                             {"route", "code"});
  auto& durations = r.histogram(prefix + "_http_request_duration_seconds",
                                "Time from a handler's start to the answer's last byte, by route.", {"route"});
  // The captured references point to families the registry owns, not to locals, so they outlast
  // this function. A route and code appear on the page once a first such request is recorded.
  return [&requests, &durations](std::string_view route, const http::ServerRequest&, int status,
                                 std::chrono::nanoseconds took) {
    requests.with({route, std::to_string(status)}).inc();
    durations.with({route}).observeDuration(took);
  };
}

http::ServerResponse answer(const Registry& r, const http::ServerRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    auto out = http::ServerResponse::text(405, "method not allowed\n");
    // HTTP requires a 405 answer to list the allowed methods.
    out.headers.emplace_back("Allow", "GET, HEAD");
    return out;
  }
  http::ServerResponse out;
  out.status = 200;
  out.headers = {{"Content-Type", std::string(kContentType)}, {"Cache-Control", "no-store"}};
  out.body = r.render();
  return out;
}

}  // namespace brask::metrics
