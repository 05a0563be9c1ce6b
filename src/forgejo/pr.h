// `brask pr`: create, list, view, merge and close Forgejo pull requests under
// the slot's own Forgejo identity.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::forgejo {

// The group's persistent flags.
struct prOptions {
  std::string host;
  std::string repo;
};

struct prCreateOptions {
  std::string title;
  std::string body;
  std::string bodyFile;
  bool fromStdin = false;
  std::string base;
  std::string head;
};

struct prListOptions {
  std::string state;
  bool json = false;
  int limit = 20;
};

struct prViewOptions {
  bool comments = false;  // the conversation's comments and the reviews
  bool json = false;
};

Result<void> runPRCreate(Context& ctx, const prOptions& g, const prCreateOptions& opts);
Result<void> runPRList(Context& ctx, const prOptions& g, const prListOptions& opts);
Result<void> runPRView(Context& ctx, const prOptions& g, std::string_view number, const prViewOptions& opts);
Result<void> runPRMerge(Context& ctx, const prOptions& g, std::string_view number, const std::string& style);
Result<void> runPRClose(Context& ctx, const prOptions& g, std::string_view number);

inline constexpr cli::CommandSummary kPRSummary{"pr", "Manage Forgejo pull requests (per-slot identity aware)"};
std::unique_ptr<cli::Command> makePRCommand();

}  // namespace brask::forgejo
