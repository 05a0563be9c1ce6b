// `artifact save`: keeps a piece of text (a note, an analysis, a plan) as one
// row of the shared `artifacts` table, through the rowmount mount, a file
// system view of the PostgreSQL database that the artifact browser reads.
//
// On the mount a table is a folder, a row is a folder named by its primary
// key and each column is a file "<column>.txt" in the row's folder. A table
// is created by writing its statement to .create/<table>/sql and then the
// empty file .create/<table>/.commit; the table's folder exists at once.
//
// A row's identifier is the time in milliseconds and a random number below
// 2^24 ("1767268800000-00a3f9"): it only has to keep concurrent saves apart.
// The row folder is made with mkdir, never reused, so a colliding identifier
// cannot write into another artifact's row; the save draws a new random
// part and tries again instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::cluster {

struct ArtifactSaveOptions {
  std::string title;
  std::string type = "note";
  std::string tags;
  std::string slot;     // empty: $BRASK_SLOT, then $SLOT_NAME, then "unknown"
  std::string session;  // empty: $CLAUDE_SESSION_ID
  std::string mount = "/rowmount";
};

// The random part of an identifier, 0 to 2^24 - 1.
using ArtifactRandom = std::function<std::uint32_t()>;

// The statement that creates the table, one column per line.
extern const char* const kArtifactsDDL;

// Creates the artifacts table through .create/artifacts when the folder
// "artifacts" under `mount` cannot be looked up; does nothing when it can.
// Errors: "mkdir .create/artifacts: …", "writing DDL: …", "committing DDL: …".
Result<void> ensureArtifactsTable(const std::string& mount);

// Reads the content from ctx.in and writes the row; prints "artifact ID saved".
// Errors: "reading stdin: …", ensureArtifactsTable's, "creating artifact row:
// …", "writing column title.txt: …" (a partly written row stays). `random`
// defaults to a generator seeded once from the OS source.
Result<void> runArtifactSave(Context& ctx, const ArtifactSaveOptions& opts, const ArtifactRandom& random = {});

// The `artifact` group with `save`.
inline constexpr cli::CommandSummary kArtifactSummary{"artifact", "Manage agent artifacts stored in rowmount"};
std::unique_ptr<cli::Command> makeArtifactCommand();

}  // namespace brask::cluster
