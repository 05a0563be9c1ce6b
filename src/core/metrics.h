// Metrics a service keeps about itself and hands out on GET /metrics in the
// Prometheus text format (version 0.0.4): counters, gauges and histograms,
// each a family with a fixed list of label names.
//
// Label values are chosen by the code from small fixed sets (an event type
// it knows, "ok" or "failed", a registered route), never taken from a
// request, so no client can grow a family. Every operation is safe from any
// thread; a child, once made, is updated without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"

namespace brask::metrics {

class Counter {
 public:
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void observe(double v);
  // Seconds, from a duration.
  template <class D>
  void observeDuration(D d) {
    observe(std::chrono::duration<double>(d).count());
  }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  double sum() const { return sum_.load(std::memory_order_relaxed); }
  // Observations at or below each bound, in the bounds' order (not summed).
  std::vector<std::uint64_t> bucketCounts() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// Bounds for request and call durations, in seconds: 1 ms to 10 s, so that
// a slot's 5 s client time-out falls into a bucket of its own.
const std::vector<double>& durationBuckets();

// One metric name with its label names; children by label values.
template <class T>
class Family {
 public:
  // The child for these label values, made on first use. The values must
  // match the label names in number; they come from fixed sets.
  T& with(std::initializer_list<std::string_view> values);
  T& with(const std::vector<std::string>& values);

 private:
  friend class Registry;
  Family(std::vector<std::string> labelNames, std::function<std::unique_ptr<T>()> make)
      : labelNames_(std::move(labelNames)), make_(std::move(make)) {}
  std::vector<std::string> labelNames_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

// A value read when the metrics are asked for: label values and the value.
struct Sample {
  std::vector<std::string> labels;
  double value = 0;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families live as long as the registry; the references stay valid.
  Family<Counter>& counter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Gauge>& gauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  Family<Histogram>& histogram(std::string name, std::string help, std::vector<std::string> labelNames,
                               const std::vector<double>& bounds = durationBuckets());
  // A gauge whose samples `read` gives at each scrape (queue lengths, the
  // process's figures). `read` runs on the scraping thread.
  void gaugeFunc(std::string name, std::string help, std::vector<std::string> labelNames,
                 std::function<std::vector<Sample>()> read);
  // The same for a counter kept elsewhere (the process's CPU time).
  void counterFunc(std::string name, std::string help, std::vector<std::string> labelNames,
                   std::function<std::vector<Sample>()> read);

  // The text format, families in the order they were made, children in
  // label order.
  std::string render() const;

 private:
  struct Entry;
  void add(std::unique_ptr<Entry> e);
  std::vector<std::unique_ptr<Entry>> entries_;
  mutable std::mutex mu_;
};

// The process's own figures, from /proc/self: process_start_time_seconds,
// process_resident_memory_bytes, process_open_fds, process_threads,
// process_cpu_seconds_total and process_max_fds.
void addProcessMetrics(Registry& r);

// Records every request a server answers into `<prefix>_http_requests_total`
// {route, code} and `<prefix>_http_request_duration_seconds`{route}, where
// route is a registered path or "other". The registry must outlive the
// server.
std::function<void(std::string_view, const http::ServerRequest&, int, std::chrono::nanoseconds)> httpRecorder(
    Registry& r, const std::string& prefix);

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// GET (or HEAD) /metrics: the registry rendered; other methods 405.
http::ServerResponse answer(const Registry& r, const http::ServerRequest& req);

}  // namespace brask::metrics
