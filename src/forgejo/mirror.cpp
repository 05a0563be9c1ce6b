/*
 * Creates a Forgejo mirror of an outside Git repository through a single POST.
 * makeMirrorRepoCommand ties the flags to a shared MirrorOptions, and runMirrorRepo turns these
 * and the remote URL into a request, which forgejoMirrorRepo sends and whose answer it decodes.
 * The repository name, given or inferred from the URL, goes into the request and into the
 * configuration line printed at the end.
 */
#include "forgejo/mirror.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <ostream>

#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "forgejo/client.h"
#include "identity/credentials.h"

namespace brask::forgejo {

namespace {

// Pairs each JSON member name with the struct field it fills; a new field of migrateRepoResponse
// needs an entry here to be read.
constexpr json::Field<migrateRepoResponse> kMigrateResponseFields[] = {
    json::field<&migrateRepoResponse::FullName>("full_name"),
    json::field<&migrateRepoResponse::HTMLURL>("html_url"),
};

// Fails on text that is not JSON and on JSON that is not an object. The errors carry no prefix
// here; forgejoMirrorRepo adds "parsing response".
Result<migrateRepoResponse> parseMigrateResponse(std::string_view body) {
  BRASK_TRY_ASSIGN(nlohmann::json doc, json::parse(body));
  return json::readRecord(doc, kMigrateResponseFields,
                          [](const nlohmann::json&) { return Error("expected a JSON object"); });
}

}  // namespace

Result<migrateRepoResponse> forgejoMirrorRepo(std::string_view baseURL, std::string_view token,
                                              const migrateRepoRequest& req, std::chrono::milliseconds timeout) {
  json::Value body = {{"clone_addr", req.cloneAddr},           {"repo_name", req.repoName},
                      {"repo_owner", req.repoOwner},           {"mirror", req.mirror},
                      {"mirror_interval", req.mirrorInterval}, {"private", req.isPrivate}};
  // A copy of the shared policy in which just the time-out changes, so a caller can shorten the
  // wait without touching the other settings.
  clientPolicy policy = kMirrorPolicy;
  policy.timeout = timeout;
  Reply reply = newForgejoClient(baseURL, std::string(token), policy).Post("repos/migrate", json::write(body));
  // Must come before the general check, which would otherwise report a 409 as a plain HTTP status
  // error.
  if (reply.status == 409) return fail("repository already exists on Forgejo", ErrorKind::http);
  if (!reply.ok()) return fail(std::move(*reply.error));
  auto parsed = parseMigrateResponse(reply.body);
  if (!parsed) return fail("parsing response", std::move(parsed.error()));
  return parsed;
}

std::string inferRepoName(std::string_view remoteURL) {
  if (remoteURL.size() >= 4 && remoteURL.ends_with(".git")) remoteURL.remove_suffix(4);
  const auto slash = remoteURL.rfind('/');
  // For a URL ending in "/", slash + 1 equals the length, which substr allows and answers with an
  // empty piece.
  return std::string(slash == std::string_view::npos ? remoteURL : remoteURL.substr(slash + 1));
}

Result<void> runMirrorRepo(Context& ctx, const MirrorOptions& opts, std::string_view remoteURL) {
  BRASK_TRY_ASSIGN(std::string token, identity::resolveToken(ctx, opts.host));
  const std::string name = opts.name.empty() ? inferRepoName(remoteURL) : opts.name;
  if (opts.owner.empty()) return fail("--owner is required");
  // Filled by position, so the order must follow migrateRepoRequest. Address, name and owner are
  // all strings, and swapping two of them would still compile.
  migrateRepoRequest req{std::string(remoteURL), name, opts.owner, true, opts.mirrorInterval, opts.makePrivate};
  BRASK_TRY_ASSIGN(migrateRepoResponse resp, forgejoMirrorRepo(baseURLForHost(opts.host), token, req));
  ctx.out << fmt::format("Mirrored: {}\n", resp.HTMLURL);
  // The code search's configuration lists the mirrors under the monorepo's
  // organisation, whatever owner this mirror was made under.
  ctx.out << fmt::format("Add to sourcebot configmap: {}\n", text::quote("tenvik/" + name));
  return {};
}

namespace {

// The raw string begins right after the opening parenthesis, so the help has no blank first line;
// line breaks and quotes inside are kept as typed.
const char* const kMirrorLong = R"(Creates a mirrored repository in Forgejo that tracks an external Git URL.

Forgejo polls the remote at --mirror-interval and syncs new commits
automatically. The repository name defaults to the last part of the URL,
without ".git".

The mirrored repository can then be indexed by Sourcebot: add it to the
'repos' list in k8s/configs/environments/sourcebot/main.jsonnet (configmap
section) and apply it with:
  bazel run //k8s/configs/environments/sourcebot:sourcebot.apply

Examples:
  brask forgejo mirror-repo https://github.com/golang/go.git --owner tenvik --name go
  brask forgejo mirror-repo https://github.com/torvalds/linux.git --owner tenvik --name linux --private
)";

}  // namespace

std::unique_ptr<cli::Command> makeMirrorRepoCommand() {
  auto cmd = std::make_unique<cli::Command>("mirror-repo <remote-url>",
                                            "Create a live Forgejo mirror of an external repository");
  cmd->longDesc = kMirrorLong;
  // Exactly one argument, which lets the run closure read args[0] without a check.
  cmd->args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<MirrorOptions>();
  auto& f = cmd->flags();
  f.string(&opts->host, "host", site::kForgejoHost, "Forgejo hostname");
  // Not marked as required on the flag itself; runMirrorRepo refuses an empty owner.
  f.string(&opts->owner, "owner", "", "Forgejo owner for the new repo (required)");
  f.string(&opts->name, "name", "", "Repo name on Forgejo (default: inferred from URL)");
  f.boolean(&opts->makePrivate, "private", false, "Make the mirrored repo private");
  // The same default stands in MirrorOptions, for callers that fill the struct without the flags.
  f.string(&opts->mirrorInterval, "mirror-interval", "8h0m0s", "How often to sync from the remote");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args& args) { return runMirrorRepo(ctx, *opts, args[0]); };
  return cmd;
}

}  // namespace brask::forgejo
