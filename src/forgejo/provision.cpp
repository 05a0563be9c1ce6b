/*
 * Gives each named slot its own Forgejo account and API token. runForgejoProvision checks the
 * input and finds an admin token, then takes the slots one by one: make sure the account exists,
 * set a fresh password, mint a token by signing in with that password, grant repository access.
 * The order matters, since the token request depends on the password set just before it. The admin
 * client's methods send one request each and judge the HTTP status themselves. Results are
 * collected and printed after the last slot, with credentials optionally saved along the way.
 */
#include "forgejo/provision.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <ostream>

#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "identity/credentials.h"
#include "identity/slot.h"

namespace brask::forgejo {

namespace {

// Counted in characters, drawn from the alphanumeric set by randomPassword.
constexpr std::size_t kPasswordLength = 32;

// The error of an unexpected status: "<what>: HTTP <status>: <trimmed body>".
Error statusError(std::string_view what, const AdminReply& reply) {
  return Error(fmt::format("{}: HTTP {}: {}", what, reply.status, text::trimSpace(reply.body)), ErrorKind::http);
}

// Only `b` is escaped; `a` is a fixed prefix whose slashes must survive. A name such as "a b"
// becomes "a%20b" and stays one path segment.
std::string escapedPath(std::string_view a, std::string_view b) {
  return fmt::format("{}{}", a, http::escapePathSegment(b));
}

// One provisioned slot; the JSON output uses these member names as written.
struct result {
  std::string Slot;
  std::string Username;
  std::string Token;
  // True only when this run made the account; an existing account that merely got a new token
  // keeps false.
  bool Created = false;
};

// Tests for "json" and "shell" by exact match and uses the table for anything else.
void printResults(std::ostream& out, const std::vector<result>& results, std::string_view format) {
  if (format == "json") {
    json::Value list = json::Value::array();
    // The nested braces form a JSON object: nlohmann::json reads a list made up of pairs that
    // start with a string as members, not as an array.
    for (const result& r : results)
      list.push_back({{"Slot", r.Slot}, {"Username", r.Username}, {"Token", r.Token}, {"Created", r.Created}});
    out << json::write(list, 2) << '\n';
    return;
  }
  if (format == "shell") {
    // One line per slot, such as "--slot-token brask-slot-1=<token>", with no heading, so the
    // output can be passed on as arguments.
    for (const result& r : results) out << fmt::format("--slot-token {}={}\n", r.Slot, r.Token);
    return;
  }
  // Heading and data rows go through the same lambda, which keeps their columns aligned. The token
  // comes last and unpadded because its length is not fixed here.
  auto row = [&out](std::string_view slot, std::string_view user, std::string_view created, std::string_view token) {
    out << text::padRight(slot, 20) << ' ' << text::padRight(user, 30) << ' ' << text::padRight(created, 8) << ' '
        << token << '\n';
  };
  row("SLOT", "USERNAME", "CREATED", "TOKEN");
  out << std::string(90, '-') << '\n';
  for (const result& r : results) row(r.Slot, r.Username, r.Created ? "yes" : "no", r.Token);
}

// Everything one slot needs, in order; the first failure ends it.
Result<result> provisionSlot(const forgejoAdminClient& client, const ProvisionOptions& opts,
                             const std::vector<repoRef>& repos, const std::string& slot) {
  // Filled by position: Slot, Username, Token, Created. The token stays empty until it has been
  // minted, and Created is set once createUser succeeds.
  result r{slot, identity::slotUsername(opts.accounts.agent, opts.accounts.operatorName, slot), "", false};
  // Refers into `r`, so r.Username must not be changed or moved from while the steps below use it.
  const std::string& user = r.Username;
  const std::string quoted = text::quote(user);
  auto exists = client.userExists(user);
  if (!exists) return fail(fmt::format("checking user {}", quoted), std::move(exists.error()));
  // createUser picks a password of its own and does not hand it back, so a new account needs the
  // password step below just as an existing one does.
  if (!*exists) {
    if (auto c = client.createUser(user, fmt::format("{}@{}", user, opts.emailDomain)); !c)
      return fail(fmt::format("creating user {}", quoted), std::move(c.error()));
    r.Created = true;
  }
  // The token is minted as the bot itself, so every run sets a password it
  // knows, for new and existing accounts alike.
  auto password = randomPassword();
  if (password) {
    // A failed request is folded into `password`, so failing to generate a password and failing to
    // set it are reported by the one check below with the same prefix.
    if (auto s = client.setPassword(user, *password); !s) password = fail(std::move(s.error()));
  }
  if (!password) return fail(fmt::format("setting password for {}", quoted), std::move(password.error()));
  // Needs the password that was just accepted by the server; moved above setPassword, the sign-in
  // would use a password the account does not have.
  auto token = client.generateToken(user, *password);
  if (!token) return fail(fmt::format("generating token for {}", quoted), std::move(token.error()));
  r.Token = std::move(*token);
  // With no --repo the loop does nothing and the account gets its token without any grant.
  for (const repoRef& repo : repos) {
    if (auto g = client.addCollaborator(repo.owner, repo.name, user); !g)
      return fail(
          Error::wrap(fmt::format("granting {} access to {}/{}", quoted, repo.owner, repo.name), std::move(g.error())));
  }
  return r;
}

}  // namespace

// The clock is passed in because token names are built from the time. The methods compare statuses
// such as 404 themselves, so they rely on a client that delivers those as replies and not as
// errors; kAdminPolicy is the policy these clients are built with.
forgejoAdminClient newForgejoAdminClient(std::string_view baseURL, std::string token, Clock now) {
  return forgejoAdminClient{newForgejoClient(baseURL, std::move(token), kAdminPolicy), std::move(now)};
}

namespace {

// The common end of both request forms. It passes on a reply's own error, but makes no judgement
// on the status, which is left to the method that knows which code it expects.
Result<AdminReply> adminReply(Reply reply) {
  if (!reply.ok()) return fail(std::move(*reply.error));
  return AdminReply{std::move(reply.body), reply.status};
}

}  // namespace

Result<AdminReply> forgejoAdminClient::Do(std::string_view method, std::string_view path,
                                          std::optional<std::string_view> body) const {
  return adminReply(api.Do(method, path, body));
}

// Signs in as the given user with a password in place of the admin token; generateToken uses it to
// act as the bot.
Result<AdminReply> forgejoAdminClient::doBasicAuth(std::string_view method, std::string_view path,
                                                   std::string_view user, std::string_view password,
                                                   std::optional<std::string_view> body) const {
  return adminReply(api.doBasicAuth(method, path, user, password, body));
}

// The account is looked up by its name: the admin user list has no search
// parameter, so a search answers with the first page of every account, and
// a bot past it would be taken as missing.
Result<bool> forgejoAdminClient::userExists(std::string_view username) const {
  BRASK_TRY_ASSIGN(AdminReply reply, Do("GET", escapedPath("users/", username)));
  // Only a 200 or a 404 answers the question. Any other status is an error, so that a server
  // failure or a refused token is not read as "no such account" and followed by an attempt to
  // create one.
  if (reply.status == 200) return true;
  if (reply.status == 404) return false;
  return fail(fmt::format("GET admin/users returned HTTP {}", reply.status), ErrorKind::http);
}

Result<void> forgejoAdminClient::createUser(std::string_view username, std::string_view email) const {
  // Used for this request and then dropped; provisionSlot sets another one afterwards.
  // must_change_password is false so that the account can sign in without a change being demanded
  // first.
  BRASK_TRY_ASSIGN(std::string password, randomPassword());
  // Members in sorted key order.
  json::Value body = {{"email", email},       {"login_name", username}, {"must_change_password", false},
                      {"password", password}, {"send_notify", false},   {"source_id", 0},
                      {"username", username}};
  BRASK_TRY_ASSIGN(AdminReply reply, Do("POST", "admin/users", json::write(body)));
  // 201 is the one status taken as success, and the server's own text goes into the error
  // otherwise.
  if (reply.status != 201) return fail(statusError(fmt::format("create user {}", text::quote(username)), reply));
  return {};
}

// Changes the account through the admin API, so the old password is not needed. That is what lets
// a run take over an existing bot whose password nobody kept.
Result<void> forgejoAdminClient::setPassword(std::string_view username, std::string_view password) const {
  json::Value body = {{"login_name", username}, {"password", password}, {"source_id", 0}};
  BRASK_TRY_ASSIGN(AdminReply reply, Do("PATCH", escapedPath("admin/users/", username), json::write(body)));
  if (reply.status != 200) return fail(statusError(fmt::format("set password for {}", text::quote(username)), reply));
  return {};
}

Result<std::string> forgejoAdminClient::generateToken(std::string_view username, std::string_view password) const {
  // Whole seconds of the injected clock make the token's name: 1700000000 gives
  // "brask-slot-1700000000". A later run gets a different name, so it does not clash with the
  // tokens the account already has.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  json::Value body = {{"name", fmt::format("brask-slot-{}", secs)},
                      {"scopes", {"write:repository", "write:issue", "write:package", "read:user"}}};
  // The request is made as the account itself, with its name both in the path and in the sign-in,
  // so the token belongs to the bot and not to the admin.
  BRASK_TRY_ASSIGN(AdminReply reply, doBasicAuth("POST", escapedPath("users/", username) + "/tokens", username,
                                                 password, json::write(body)));
  if (reply.status != 201) return fail(statusError(fmt::format("generate token for {}", text::quote(username)), reply));
  auto doc = json::parse(reply.body);
  if (!doc) return fail("parse token response", std::move(doc.error()));
  // Turns away arrays, strings and numbers before a member is looked up in them.
  if (!doc->is_null() && !doc->is_object()) return fail("parse token response: expected a JSON object");
  auto sha1 = json::getString(*doc, "sha1");
  if (!sha1) return fail("parse token response", std::move(sha1.error()));
  // A 201 with an empty sha1 is still a failure; without this check an empty token would be saved
  // and printed as if it were usable.
  if (sha1->empty())
    return fail(fmt::format("generate token for {}: response missing sha1 field", text::quote(username)));
  return std::move(*sha1);
}

Result<void> forgejoAdminClient::addCollaborator(std::string_view owner, std::string_view repo,
                                                 std::string_view username) const {
  // The three parts are escaped one at a time, because escaping the finished path would also
  // encode the slashes between them.
  const std::string path = fmt::format("repos/{}/{}/collaborators/{}", http::escapePathSegment(owner),
                                       http::escapePathSegment(repo), http::escapePathSegment(username));
  BRASK_TRY_ASSIGN(AdminReply reply, Do("PUT", path, R"({"permission":"write"})"));
  // 422 is how the server answers a grant that already holds.
  if (reply.status != 204 && reply.status != 422)
    return fail(statusError(fmt::format("add collaborator {} to {}/{}", text::quote(username), owner, repo), reply));
  return {};
}

// Returns a Result because drawing from the random source can fail; callers must check it before
// using the password.
Result<std::string> randomPassword() { return random::secureString(kPasswordLength, random::kAlphanumeric); }

Result<void> runForgejoProvision(Context& ctx, const ProvisionOptions& opts) {
  // Comes first so that a call without slots ends before any token lookup.
  if (opts.accounts.slots.empty()) return fail("at least one --slot is required");
  // --admin-token wins; resolveToken is asked only when it is empty. Its error message is placed
  // inside a longer one that lists the ways to supply a token.
  std::string adminToken = opts.adminToken;
  if (adminToken.empty()) {
    auto resolved = identity::resolveToken(ctx, opts.host);
    if (!resolved)
      return fail(fmt::format("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                              resolved.error().message()));
    adminToken = std::move(*resolved);
  }
  // Every --repo is checked before any account is touched.
  std::vector<repoRef> repos;
  for (const std::string& value : opts.repos) {
    // Splits at the first slash: "kdx/tools" gives owner "kdx" and name "tools". A value without a
    // slash ends the run.
    const auto slash = value.find('/');
    if (slash == std::string::npos)
      return fail(fmt::format("--repo {} must be in owner/repo format", text::quote(value)));
    repos.push_back({value.substr(0, slash), value.substr(slash + 1)});
  }
  // One client serves all slots. adminToken is moved into it and must not be read after this line.
  const forgejoAdminClient client = newForgejoAdminClient(baseURLForHost(opts.host), std::move(adminToken), ctx.now);

  std::vector<result> results;
  for (const std::string& slot : opts.accounts.slots) {
    // A failing slot returns from here, before printResults, so nothing is printed for the slots
    // that went before. With saving on, their credentials have been stored by then.
    BRASK_TRY_ASSIGN(result r, provisionSlot(client, opts, repos, slot));
    if (opts.accounts.save) {
      // A failed save is only a warning, because the token exists already and still appears in the
      // printed results. Warnings and notes go to `err`, which keeps `out` parseable for the json
      // and shell formats. This must run before `r` is moved below.
      auto s = identity::saveSlotCredentials(ctx.env, slot, r.Token, r.Username, "", "");
      if (!s)
        ctx.err << fmt::format("warning: could not save credentials for {}: {}\n", slot, s.error().message());
      else if (!s->empty())
        ctx.err << *s << '\n';
    }
    results.push_back(std::move(r));
  }
  printResults(ctx.out, results, opts.format);
  return {};
}

namespace {

// This text is a format string: its single {} is replaced by the default repository when the
// command is built. Any other brace added here would have to be doubled.
constexpr const char* kProvisionLong = R"(Creates a Forgejo user for each named slot (if it does not already exist),
generates a new API token, and optionally grants write access to repositories.

Usernames follow the pattern <agent>-<operator>-<N>, where N is the number
at the end of the slot name:
  brask-slot-1 with --agent claude --operator kdx  ->  claude-kdx-1
  brask-slot-5 with --agent qwen --operator kdx    ->  qwen-kdx-5
Without --operator the legacy name <slot>-bot is used.

Existing users are left untouched and only a new token is generated (the
token is minted as the bot itself, so the bot's password is replaced by a
fresh random one, which is never shown or stored). --repo grants write
collaborator access to a repository (repeatable).

--save writes the tokens to ~/.config/brask/credentials.json so that the
brask subcommands (pr, issue, comment, ...) discover them automatically.

Output formats: table (default), json, or shell (--slot-token name=token
lines, the form 'brask dispatcher run --slot-token' takes).

Examples:
  brask forgejo provision \
    --operator kdx \
    --slot brask-slot-1 --slot brask-slot-2 --slot brask-slot-3 --slot brask-slot-4 \
    --repo {} \
    --save

  # Emit shell-eval-able export lines:
  brask forgejo provision --operator kdx --slot brask-slot-1 --format shell
)";

}  // namespace

std::unique_ptr<cli::Command> makeForgejoProvisionCommand() {
  auto cmd =
      std::make_unique<cli::Command>("provision", "Declaratively provision per-slot Forgejo accounts and API tokens");
  cmd->longDesc = fmt::format(kProvisionLong, site::kDefaultRepo);
  // Shared with the run callback because the flags below write through pointers into it, long
  // after this function has returned.
  auto opts = std::make_shared<ProvisionOptions>();
  // A reference into the command, which stays valid when the owning pointer is returned because
  // the command itself does not move.
  auto& f = cmd->flags();
  f.string(&opts->host, "host", site::kForgejoHost, "Forgejo hostname");
  f.string(&opts->adminToken, "admin-token", "", "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  // Registers its flags on `opts->accounts`, the same object from which runForgejoProvision takes
  // the slots, the naming parts and the save switch.
  identity::addAccountFlags(f, opts->accounts);
  f.stringArray(&opts->repos, "repo", "Grant write access to this repo (repeatable, format: owner/repo)");
  f.string(&opts->emailDomain, "email-domain", site::kBaseDomain, "Domain for bot account email addresses");
  f.string(&opts->format, "format", "table", "Output format: table, shell, json");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) { return runForgejoProvision(ctx, *opts); };
  return cmd;
}

}  // namespace brask::forgejo
