// `brask logs`: pod logs from the cluster's Loki.
//
// The label flags become a LogQL stream selector, optionally with a line
// filter; one range query covers the window that ends now, and the lines are
// printed oldest first as "[pod][container] line". With --follow the command
// then polls every 2 seconds for the window since the last poll, until
// SIGINT or SIGTERM.
//
// Every request is bounded (kLokiRequestTimeout), and in follow mode a
// signal cancels the request in flight, so the command ends within about a
// second of it whatever Loki does. Only the follow loop has state: the start
// of the next window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http.h"

namespace brask::cluster {

inline constexpr std::chrono::seconds kFollowInterval{2};
inline constexpr std::chrono::seconds kLokiRequestTimeout{30};

struct LogsOptions {
  std::string namespace_;
  std::string pod;  // a name, or a regular expression when it holds one of .*+?[](){}|^$
  std::string container;
  std::string since = "15m";
  int limit = 100;
  std::string grep;  // sent as a line filter and applied again to the printed text
  bool follow = false;
  std::string lokiURL;
};

// One log line before printing.
struct entry {
  std::int64_t tsNano = 0;
  std::string line;  // prefix plus log line
};

// The LogQL query of the flags: {namespace="…", pod=~"…", container="…"}
// and " |~ \"grep\"" when --grep is set. Error when no label flag is set:
// "at least one of --namespace, --pod, or --container is required".
Result<std::string> buildLogQLQuery(const LogsOptions& opts);

// A duration such as 15m, 1h, 2h30m or 90s. Error: "invalid duration %q
// (use e.g. 15m, 1h, 2h30m): %w".
Result<std::chrono::nanoseconds> parseSinceDuration(std::string_view text);

// The full query_range URL: base + "/loki/api/v1/query_range", its own query
// (if any) merged with direction, end, limit, query and start, sorted by
// key. A base that is no URL gives the parser's error, `parse "…": …`.
Result<std::string> lokiRangeURL(std::string_view lokiURL, std::string_view query, std::int64_t startNano,
                                 std::int64_t endNano, int limit);

// The printed lines of a query_range answer, oldest first; lines with equal
// timestamps keep the answer's order. The error is the decoder's.
Result<std::vector<std::string>> decodeLokiStreams(std::string_view body);

// One range query over [start, end] on `client`. Errors: the URL's parse
// error unchanged, "loki request: %w", "reading response: %w", "loki HTTP
// %d: %s" for any status but 200 (body trimmed), "parsing response: %w".
Result<std::vector<std::string>> lokiQueryRange(http::Client& client, std::string_view lokiURL, std::string_view query,
                                                std::chrono::system_clock::time_point start,
                                                std::chrono::system_clock::time_point end, int limit);

// Ends a follow loop from another thread, as SIGINT or SIGTERM does: wakes
// the wait for the next tick and cancels the request in flight.
class followStop {
 public:
  void request();
  bool requested() const;
  // Waits until `deadline`; true when a stop was requested before it.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  // The client whose requests a stop cancels (at once, if one came already).
  void attach(std::shared_ptr<http::Client> client);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::shared_ptr<http::Client> client_;
};

// How --follow runs: the command polls every kFollowInterval and stops on
// SIGINT or SIGTERM; tests shorten the interval and stop it themselves.
struct followSettings {
  std::chrono::nanoseconds interval = kFollowInterval;
  followStop* stop = nullptr;  // null: watch SIGINT and SIGTERM
};

Result<void> runLogs(Context& ctx, const LogsOptions& opts, const followSettings& follow = {});

inline constexpr cli::CommandSummary kLogsSummary{"logs", "Query Loki for pod logs"};
std::unique_ptr<cli::Command> makeLogsCommand();

}  // namespace brask::cluster
