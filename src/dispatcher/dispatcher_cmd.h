// The `dispatcher` command group: `dispatcher run`, the service, and
// `dispatcher broadcast`, its one-shot client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "dispatcher/state.h"

namespace brask::dispatcher {

struct RunOptions {
  std::string repo;
  std::string relay;
  bool noRelay = false;
  std::string matrixRoomRouting;
  std::string selfURL;
  int port = 18081;
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::vector<std::string> slotMatrixRooms;
  std::string forgejoURL;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::vector<std::string> matrixAllowSenders;
  std::string stateFile;
  std::string apiTokenFile;
  std::string databaseURL;  // shared mode when set (or BRASK_DATABASE_URL)
};

struct BroadcastOptions {
  int dispatcherPort = 18081;
  std::string message;
  std::string event;
};

// "name=URL" values, in flag order. Fails with
// "invalid --slot %q: expected name=URL".
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);
// "name=token" values into the slots' tokens; the last value for a name wins.
// A token given as "@PATH" is read from that file. Messages show the
// slot-name part only, never the token.
Result<void> applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);
// "name=roomID" values into the slots' rooms.
Result<void> applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// A database URL or connection string fit for the log: any password (the
// URL's user information or a password parameter) left out.
std::string redactDatabaseURL(std::string_view url);

// Serves until SIGINT or SIGTERM; the start-up checks fail with the error.
Result<void> runDispatcher(Context& ctx, const RunOptions& opts);
Result<void> runBroadcast(Context& ctx, const BroadcastOptions& opts);

inline constexpr cli::CommandSummary kDispatcherSummary{
    "dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"};
std::unique_ptr<cli::Command> makeDispatcherCommand();

}  // namespace brask::dispatcher
