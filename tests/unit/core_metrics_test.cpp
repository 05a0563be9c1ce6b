// The metrics registry: the text format as Prometheus reads it, children
// made on first use, histograms cumulative, and updates from many threads.
#include <gtest/gtest.h>

#include <thread>

#include "core/metrics.h"

namespace brask::metrics {
namespace {

TEST(Metrics, RendersTheTextFormat) {
  Registry r;
  auto& events = r.counter("x_events_total", "Events, by type.", {"event", "outcome"});
  auto& depth = r.gauge("x_depth", "A depth with a \\ and a\nline feed.");
  auto& took = r.histogram("x_took_seconds", "Durations.", {"route"}, {0.1, 1});  // 0.25 and 0.5 in the second
  r.gaugeFunc("x_slots", "Slots by status.", {"status"}, [] {
    return std::vector<Sample>{{{"busy"}, 2}, {{"free"}, 0.5}};
  });
  events.with({"b", "ok"}).inc(2);
  events.with({"a", "say \"hi\"\\\n"}).inc();
  depth.with({}).set(-3);
  took.with({"/x"}).observe(0.25);
  took.with({"/x"}).observe(0.5);
  took.with({"/x"}).observe(4);
  EXPECT_EQ(r.render(),
            "# HELP x_events_total Events, by type.\n"
            "# TYPE x_events_total counter\n"
            "x_events_total{event=\"a\",outcome=\"say \\\"hi\\\"\\\\\\n\"} 1\n"
            "x_events_total{event=\"b\",outcome=\"ok\"} 2\n"
            "# HELP x_depth A depth with a \\\\ and a\\nline feed.\n"
            "# TYPE x_depth gauge\n"
            "x_depth -3\n"
            "# HELP x_took_seconds Durations.\n"
            "# TYPE x_took_seconds histogram\n"
            "x_took_seconds_bucket{route=\"/x\",le=\"0.1\"} 0\n"
            "x_took_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
            "x_took_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "x_took_seconds_sum{route=\"/x\"} 4.75\n"
            "x_took_seconds_count{route=\"/x\"} 3\n"
            "# HELP x_slots Slots by status.\n"
            "# TYPE x_slots gauge\n"
            "x_slots{status=\"busy\"} 2\n"
            "x_slots{status=\"free\"} 0.5\n");
}

TEST(Metrics, AnswersOnlyReads) {
  Registry r;
  r.counter("x_total", "X.").with({}).inc();
  auto ok = answer(r, {.method = "GET"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.at(0), (std::pair<std::string, std::string>{"Content-Type", std::string(kContentType)}));
  EXPECT_EQ(ok.body, "# HELP x_total X.\n# TYPE x_total counter\nx_total 1\n");
  EXPECT_EQ(answer(r, {.method = "POST"}).status, 405);
}

TEST(Metrics, ProcessFiguresComeFromProc) {
  Registry r;
  addProcessMetrics(r);
  std::string text = r.render();
  for (std::string name : {"process_start_time_seconds", "process_resident_memory_bytes", "process_open_fds",
                           "process_threads", "process_cpu_seconds_total"}) {
    auto at = text.find("\n" + name + " ");
    ASSERT_NE(at, std::string::npos) << name << "\n" << text;
    double v = std::stod(text.substr(at + name.size() + 2));
    EXPECT_GE(v, name == "process_cpu_seconds_total" ? 0 : 1) << name;
  }
  // Started within the last day, by the wall clock.
  auto at = text.find("\nprocess_start_time_seconds ");
  double start = std::stod(text.substr(at + 28));
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(now - start, 86400);
  EXPECT_GE(now - start, -1);
}

TEST(MetricsConcurrency, UpdatesFromManyThreadsAddUp) {
  Registry r;
  auto& c = r.counter("x_total", "X.", {"k"});
  auto& h = r.histogram("x_seconds", "X.", {}, {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; i++) {
        c.with({t % 2 ? "odd" : "even"}).inc();
        h.with({}).observe(0.5);
        if (i % 100 == 0) (void)r.render();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.with({"odd"}).value() + c.with({"even"}).value(), 8000u);
  EXPECT_EQ(h.with({}).count(), 8000u);
  EXPECT_DOUBLE_EQ(h.with({}).sum(), 4000);
}

}  // namespace
}  // namespace brask::metrics
