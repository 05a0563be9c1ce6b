/*
 * Turns standard input into a table row using nothing but folder and file operations on the mount.
 * The command's flags fill a shared options object, which runArtifactSave completes from the
 * environment. It reads all the input before touching the mount, so a failed read leaves nothing
 * behind there. After that the order is fixed: the table must exist before the row folder, and the
 * row folder, whose creation claims the identifier, before its column files.
 */
#include "cluster/artifact.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <istream>
#include <ostream>
#include <random>
#include <utility>

#include "core/fs.h"
#include "core/random.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace brask::cluster {

// Every column except id has a default, so a row that has only its key so far satisfies the NOT
// NULL constraints. IF NOT EXISTS lets two saves that both found the table missing each run the
// statement.
const char* const kArtifactsDDL =
    "CREATE TABLE IF NOT EXISTS artifacts (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  slot TEXT NOT NULL DEFAULT '',\n"
    "  session_id TEXT NOT NULL DEFAULT '',\n"
    "  type TEXT NOT NULL DEFAULT 'note',\n"
    "  title TEXT NOT NULL DEFAULT '',\n"
    "  content TEXT NOT NULL DEFAULT '',\n"
    "  created_at TEXT NOT NULL DEFAULT '',\n"
    "  tags TEXT NOT NULL DEFAULT ''\n"
    ")";

namespace {

// The man page generator moves what follows the "Examples:" line into a section of its own, so
// that block has to stay last.
constexpr const char* kSaveLong =
    "Save an artifact to the shared rowmount filesystem.\n"
    "\n"
    "The content is read from standard input (trailing newlines removed) and\n"
    "written as a row of the artifacts table via the rowmount FUSE mount at\n"
    "/rowmount (or --rowmount-mount); the table is created on first use. The\n"
    "artifact browser reads the same PostgreSQL database and will show it.\n"
    "\n"
    "Examples:\n"
    "  echo \"Found 3 issues in the auth flow\" | brask artifact save --title \"Auth audit\" --type analysis\n"
    "  cat report.md | brask artifact save --title \"Deploy plan\" --type plan --tags \"deploy,urgent\"\n";

// Rows whose identifier is taken already before a save gives up. Each retry
// draws a fresh random part, so a second collision is all but impossible.
constexpr int kRowAttempts = 8;

// The random part of identifiers: nothing depends on it being unguessable,
// so an ordinary generator seeded once per process does.
std::uint32_t defaultRandom() {
  // The lambda runs on the first call only, and later calls continue the same sequence, which
  // gives a retry a new number. Without OS random bytes the seed mixes clock and process ID, so
  // two processes starting at the same instant still get different seeds.
  static std::mt19937_64 gen = [] {
    std::uint64_t seed = 0;
    if (auto bytes = random::secureBytes(sizeof seed))
      std::memcpy(&seed, bytes->data(), sizeof seed);
    else
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(::getpid()) << 32);
    return std::mt19937_64(seed);
  }();
  return static_cast<std::uint32_t>(gen() & 0xFFFFFF);
}

// All of standard input; a read error is worded as Go's os package words it.
Result<std::string> readAll(std::istream& in) {
  std::string data;
  // The last read is usually short and sets the fail state, but gcount() still tells how many
  // bytes arrived. With 70000 bytes the loop appends 65536, then 4464, and stops at the next read,
  // which yields none.
  char buf[64 * 1024];
  // Cleared so that an error left by an earlier call is not blamed on this read; if the stream
  // sets none, EIO stands in.
  errno = 0;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, static_cast<std::size_t>(in.gcount()));
  // End of input sets only the eof and fail bits, so bad() singles out a real read error.
  if (in.bad()) return fail(Error::fromErrno("read", "/dev/stdin", errno != 0 ? errno : EIO));
  return data;
}

// mkdir(2) of one level, failing when the folder exists already.
Result<void> makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return fail(Error::fromErrno("mkdir", path, errno));
  return {};
}

// The first of `names` whose value, with surrounding white space removed, is
// not empty (that trimmed value), or "".
std::string firstEnv(const Env& env, const std::vector<std::string>& names) {
  // The order of the names is their precedence. A blank value counts as unset: BRASK_SLOT=" " with
  // SLOT_NAME="a3" gives "a3".
  for (const auto& name : names) {
    std::string v = text::trimSpace(env.get(name));
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

Result<void> ensureArtifactsTable(const std::string& mount) {
  if (fs::fileExists(mount + "/artifacts")) return {};
  const std::string dir = mount + "/.create/artifacts";
  if (auto r = fs::mkdirAll(dir, 0755); !r) return fail("mkdir .create/artifacts", std::move(r.error()));
  if (auto r = fs::writeFile(dir + "/sql", kArtifactsDDL, 0644); !r) return fail("writing DDL", std::move(r.error()));
  // Creating this file is what triggers the statement, so it must come after sql is complete.
  if (auto r = fs::writeFile(dir + "/.commit", "", 0644); !r) return fail("committing DDL", std::move(r.error()));
  return {};
}

Result<void> runArtifactSave(Context& ctx, const ArtifactSaveOptions& opts, const ArtifactRandom& random) {
  std::string slot = opts.slot;
  if (slot.empty()) slot = firstEnv(ctx.env, {"BRASK_SLOT", "SLOT_NAME"});
  if (slot.empty()) slot = "unknown";
  // Unlike the slot, the session is not trimmed and has no substitute word; it may stay empty.
  const std::string session = opts.session.empty() ? ctx.env.get("CLAUDE_SESSION_ID") : opts.session;

  auto input = readAll(ctx.in);
  if (!input) return fail("reading stdin", std::move(input.error()));
  std::string content = std::move(*input);
  while (!content.empty() && content.back() == '\n') content.pop_back();

  // The mask also covers a caller's generator, so the random part never outgrows its six hex
  // digits: 0x1234567 becomes 0x234567.
  const auto draw = [&] { return (random ? random() : defaultRandom()) & 0xFFFFFF; };
  // One reading of the clock, so that the ID and created_at agree.
  const auto now = ctx.now();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Padding keeps the width constant: 41977 is written as "00a3f9".
  std::string id = fmt::format("{}-{:06x}", millis, draw());
  const std::string createdAt = timefmt::formatRFC3339(timefmt::Time::utc(now));

  BRASK_TRY(ensureArtifactsTable(opts.mount));

  std::string row;
  // Only break or return leaves the loop. The eighth collision returns the error, so there are at
  // most seven redraws.
  for (int attempt = 1;; ++attempt) {
    row = opts.mount + "/artifacts/" + id;
    auto made = makeDir(row);
    if (made) break;
    // Another save holds this identifier: its row is left alone.
    if (made.error().sysErrno() != EEXIST || attempt == kRowAttempts)
      return fail("creating artifact row", std::move(made.error()));
    // The time part is kept, so the identifier still agrees with created_at.
    id = fmt::format("{}-{:06x}", millis, draw());
  }

  // The entries point at the strings instead of copying them, which matters for a large content.
  const std::pair<const char*, const std::string*> columns[] = {
      {"slot.txt", &slot},       {"session_id.txt", &session},   {"type.txt", &opts.type}, {"title.txt", &opts.title},
      {"content.txt", &content}, {"created_at.txt", &createdAt}, {"tags.txt", &opts.tags},
  };
  for (const auto& [file, value] : columns) {
    if (auto r = fs::writeFile(row + "/" + file, *value, 0644); !r)
      return fail(fmt::format("writing column {}", file), std::move(r.error()));
  }
  // Reached only when all columns are written; the identifier printed is the one that was finally
  // claimed.
  ctx.out << fmt::format("artifact {} saved\n", id);
  return {};
}

std::unique_ptr<cli::Command> makeArtifactCommand() {
  auto g = std::make_unique<cli::Command>(kArtifactSummary);
  auto cmd = std::make_unique<cli::Command>("save", "Save an artifact (reads content from stdin)");
  cmd->longDesc = kSaveLong;
  // The flags write through raw pointers into this object, and the copy held by the run lambda
  // keeps it alive as long as the command needs it.
  auto opts = std::make_shared<ArtifactSaveOptions>();
  auto& f = cmd->flags();
  f.string(&opts->title, "title", "", "Artifact title (required)").required = true;
  f.string(&opts->type, "type", "note", "Artifact type: note, code, analysis, plan, data");
  f.string(&opts->tags, "tags", "", "Comma-separated tags");
  f.string(&opts->slot, "slot", "", "Slot name (default: $BRASK_SLOT or $SLOT_NAME)");
  f.string(&opts->session, "session", "", "Session ID (default: $CLAUDE_SESSION_ID)");
  f.string(&opts->mount, "rowmount-mount", "/rowmount", "Path to rowmount FUSE mount");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) { return runArtifactSave(ctx, *opts); };
  g->add(std::move(cmd));
  return g;
}

}  // namespace brask::cluster
