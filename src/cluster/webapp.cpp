/*
 * Implements the command that scaffolds a web application. makeWebappNewCommand binds the flags to
 * an options object that its run function hands to runWebappNew, which checks the input, picks the
 * root folder and derives one webappParams. That object then feeds the list of files, each
 * rendering and the closing advice, so paths and names agree across them. renderWebappFile handles
 * one file at a time and finds its template by path, so the names in webappFileSpecs must match
 * the embedded ones.
 */
#include "cluster/webapp.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <ostream>

#include "cluster/template.h"
#include "core/fs.h"
#include "core/text.h"

namespace brask::cluster {

namespace {

// Ends with a slash because buildWebappParams puts it straight in front of both the app name and
// the k8s folder.
constexpr std::string_view kExperimentalDir = "experimental/users/tenvik/";

// Built at run time, as one example takes in the site's base domain. The whole text is a format
// string, so a literal brace in it would have to be doubled.
std::string newLong() {
  return fmt::format(
      "Scaffold a new web application in the monorepo:\n"
      "\n"
      "  - backend:  a Go server (bundlehost) that serves the embedded frontend\n"
      "              and a small JSON API\n"
      "  - frontend: a React/TypeScript single-page app\n"
      "  - k8s:      a Tanka/Jsonnet environment behind the Envoy gateway, with\n"
      "              its own HTTPS host name\n"
      "\n"
      "By default the app goes to tools/<name>/ and its environment to\n"
      "k8s/configs/environments/<name>/. With --experimental the app goes to\n"
      "experimental/users/tenvik/<name>/ and its environment to\n"
      "experimental/users/tenvik/k8s/configs/environments/<name>/, in a\n"
      "sub-namespace of experimental (SubnamespaceAnchor pattern).\n"
      "\n"
      "The name is lowercase letters, digits and hyphens, starting with a letter.\n"
      "Files are written under $BUILD_WORKSPACE_DIRECTORY when it is set (bazel\n"
      "run), else under the current directory; existing files are overwritten.\n"
      "\n"
      "Examples:\n"
      "  brask webapp new my-app\n"
      "  brask webapp new my-app --hostname my-app.{}\n"
      "  brask webapp new my-app --oidc\n"
      "  brask webapp new my-app --experimental\n",
      site::kBaseDomain);
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A host name a Gateway listener accepts: an optional "*." and then
// dot-separated labels of lowercase letters, digits and inner hyphens. The
// value lands inside quoted strings of the generated Jsonnet, so nothing
// else may pass.
bool validHostname(std::string_view host) {
  if (host.size() > 253) return false;
  if (text::startsWith(host, "*.")) host.remove_prefix(2);
  for (const auto& label : text::split(host, ".")) {
    // The empty test comes first because front() and back() need at least one character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isLower(c) && !isDigit(c) && c != '-') return false;
  }
  return true;
}

// Puts one slash between root and a relative path: "/w//" and "tools/a" give "/w/tools/a", while
// "/" gives "/tools/a". The loop stops at one character so that the root folder itself survives.
std::string joinPath(std::string root, std::string_view rel) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root != "/") root += '/';
  root += rel;
  return root;
}

// The string fields are views into p, so p must outlive the array. The two flags go in as
// booleans, which makes them the only fields an if can test; the engine refuses the others there.
std::array<TemplateField, 10> templateFields(const webappParams& p) {
  return {{
      {"Name", p.Name},
      {"BazelName", p.BazelName},
      {"ImportPath", p.ImportPath},
      {"AppDir", p.AppDir},
      {"K8sDir", p.K8sDir},
      {"Hostname", p.Hostname},
      {"Namespace", p.Namespace},
      {"ImageRepo", p.ImageRepo},
      {"IsExperimental", p.IsExperimental},
      {"WithOIDC", p.WithOIDC},
  }};
}

}  // namespace

bool validWebappName(std::string_view name) {
  if (name.empty() || !isLower(name[0])) return false;
  for (char c : name)
    if (!isLower(c) && !isDigit(c) && c != '-') return false;
  return true;
}

// For "my-app" the standard layout gives BazelName "my_app", AppDir "tools/my-app", K8sDir
// "k8s/configs/environments/my-app" and Namespace "my-app". The experimental one changes the last
// three to "experimental/users/tenvik/my-app",
// "experimental/users/tenvik/k8s/configs/environments/my-app" and "experimental-my-app".
webappParams buildWebappParams(std::string_view name, const WebappNewOptions& opts) {
  webappParams p;
  p.Name = name;
  p.BazelName = p.Name;
  for (char& c : p.BazelName)
    if (c == '-') c = '_';
  const std::string base =
      opts.experimental ? fmt::format("{}{}", kExperimentalDir, name) : fmt::format("tools/{}", name);
  p.ImportPath = fmt::format("{}/{}/backend", site::kModulePrefix, base);
  p.AppDir = base;
  p.K8sDir = fmt::format("{}k8s/configs/environments/{}", opts.experimental ? kExperimentalDir : "", name);
  p.Hostname = opts.hostname.empty() ? fmt::format("{}.{}", name, site::kBaseDomain) : opts.hostname;
  p.Namespace = opts.experimental ? fmt::format("experimental-{}", name) : p.Name;
  p.ImageRepo = fmt::format("{}/tenvik/{}", site::kForgejoHost, name);
  p.IsExperimental = opts.experimental;
  p.WithOIDC = opts.oidc;
  return p;
}

std::vector<tmplSpec> webappFileSpecs(const webappParams& p) {
  const std::string& app = p.AppDir;
  const std::string& k8s = p.K8sDir;
  // Nine templates serve both layouts. The last two files pick their template by layout but keep
  // their output names, so the environment's folder holds the same file names either way.
  const bool exp = p.IsExperimental;
  return {
      {"backend/main.go.tmpl", app + "/backend/main.go"},
      {"backend/BUILD.bazel.tmpl", app + "/backend/BUILD.bazel"},
      {"backend/main_test.go.tmpl", app + "/backend/main_test.go"},
      {"frontend/BUILD.bazel.tmpl", app + "/frontend/BUILD.bazel"},
      {"frontend/src/index.html.tmpl", app + "/frontend/src/index.html"},
      {"frontend/src/index.tsx.tmpl", app + "/frontend/src/index.tsx"},
      {"frontend/src/App.tsx.tmpl", app + "/frontend/src/App.tsx"},
      {"frontend/src/style.css.tmpl", app + "/frontend/src/style.css"},
      {"k8s/spec.json.tmpl", k8s + "/spec.json"},
      {exp ? "k8s/main_experimental.jsonnet.tmpl" : "k8s/main.jsonnet.tmpl", k8s + "/main.jsonnet"},
      {exp ? "k8s/BUILD_experimental.bazel.tmpl" : "k8s/BUILD.bazel.tmpl", k8s + "/BUILD.bazel"},
  };
}

Result<void> renderWebappFile(TemplateSet set, std::string_view tmpl, const std::string& outPath,
                              const webappParams& p) {
  const std::string path = fmt::format("templates/{}", tmpl);
  const EmbeddedFile* file = nullptr;
  for (const auto& f : set)
    if (f.path == path) file = &f;
  // Worded as a failed open and built from ENOENT, so the wrapped error still has the kind
  // not_found.
  if (file == nullptr) return fail(fmt::format("reading template {}", tmpl), Error::fromErrno("open", path, ENOENT));

  // Parsing comes before any change on disk, so a malformed template creates neither folder nor
  // file.
  auto parsed = Template::parse(std::string(tmpl), file->data);
  if (!parsed) return fail(fmt::format("parsing template {}", tmpl), std::move(parsed.error()));

  const std::string dir = fs::parentDir(outPath);
  if (auto r = fs::mkdirAll(dir, 0755); !r) return fail(fmt::format("mkdir {}", dir), std::move(r.error()));

  // Create (or truncate) the file before rendering, so a file that cannot be
  // created fails as such, and a failed rendering leaves the file in place.
  if (auto r = fs::writeFile(outPath, "", 0666); !r)
    return fail(fmt::format("creating {}", outPath), std::move(r.error()));
  auto rendered = parsed->execute(templateFields(p));
  if (!rendered) return fail(fmt::format("rendering {}", outPath), std::move(rendered.error()));
  if (auto r = fs::writeFile(outPath, *rendered, 0666); !r)
    return fail(fmt::format("rendering {}", outPath), std::move(r.error()));
  return {};
}

Result<void> runWebappNew(Context& ctx, std::string_view name, const WebappNewOptions& opts) {
  if (!validWebappName(name))
    return fail(fmt::format(
        "invalid name {}: must be lowercase letters, digits, and hyphens, starting with a letter (no underscores)",
        text::quote(name)));
  // An empty host name means the default, which buildWebappParams forms later from the name, so it
  // isn't checked here.
  if (!opts.hostname.empty() && !validHostname(opts.hostname))
    return fail(fmt::format("invalid hostname {}: must be a DNS name of lowercase letters, digits, hyphens and dots",
                            text::quote(opts.hostname)));

  // Under bazel run the working directory lies in the runfiles tree, so the workspace has to come
  // from this variable; get returns an empty string when it is unset.
  std::string root = ctx.env.get("BUILD_WORKSPACE_DIRECTORY");
  if (root.empty()) {
    auto wd = ctx.workingDir();
    if (!wd) return fail("getting working directory", std::move(wd.error()));
    root = std::move(*wd);
  }

  const webappParams p = buildWebappParams(name, opts);
  // Each path is printed only once its file is written, so the output shows how far a failed run
  // got.
  for (const auto& spec : webappFileSpecs(p)) {
    BRASK_TRY(renderWebappFile(webappTemplates(), spec.tmpl, joinPath(root, spec.out), p));
    ctx.out << fmt::format("  wrote {}\n", spec.out);
  }
  printWebappNextSteps(ctx.out, p);
  return {};
}

void printWebappNextSteps(std::ostream& out, const webappParams& p) {
  // The last part of the path names the targets in the commands below:
  // "k8s/configs/environments/my-app" gives "my-app", and so "my-app.show" and "my-app.apply".
  const std::string_view env = std::string_view(p.K8sDir).substr(p.K8sDir.rfind('/') + 1);
  out << fmt::format("\nScaffolded {} in {}/\n\n", text::quote(p.Name), p.AppDir);
  out << "Next steps:\n"
         "  1. Update BUILD deps:\n"
         "       bazel run //:gazelle\n";
  out << fmt::format("  2. Build the app:\n       bazel build //{}/...\n", p.AppDir);
  out << fmt::format("  3. Verify the k8s env renders:\n       bazel run //{}:{}.show\n", p.K8sDir, env);
  if (p.IsExperimental)
    out << fmt::format("  4. Push image (agent slot convention):\n       bazel run --config=agent //{}/backend:push\n",
                       p.AppDir);
  else
    out << fmt::format("  4. Push image:\n       bazel run //{}/backend:push\n", p.AppDir);
  out << fmt::format("  5. Apply to cluster:\n       bazel run //{}:{}.apply\n", p.K8sDir, env);
  if (p.IsExperimental)
    out << "\nNote: for agent-pushed images, use your slot namespace as the repository\n"
           "(see CLAUDE.md \"Publishing Container Images\" for the convention).\n";
  out << "\nDelete the scaffold before committing if this was just an end-to-end test.\n";
}

std::unique_ptr<cli::Command> makeWebappNewCommand() {
  auto cmd = std::make_unique<cli::Command>("new <name>", "Scaffold a new Go/React web app with k8s environment");
  cmd->longDesc = newLong();
  cmd->args = cli::ArgRule::exactly(1);
  // Shared because the flags are given plain pointers into the options and the run function reads
  // them later: its captured copy keeps them alive after this function returns.
  auto opts = std::make_shared<WebappNewOptions>();
  // The default stays empty, as the name that the real default depends on isn't known yet.
  cmd->flags().string(&opts->hostname, "hostname", "",
                      fmt::format("hostname for the app (default: <name>.{})", site::kBaseDomain));
  cmd->flags().boolean(&opts->experimental, "experimental", false,
                       "scaffold under experimental/users/tenvik/ with SubnamespaceAnchor k8s pattern");
  cmd->flags().boolean(&opts->oidc, "oidc", false,
                       "add OIDC SecurityPolicy to the k8s environment (standard env only)");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args& args) -> Result<void> {
    return runWebappNew(ctx, args.at(0), *opts);
  };
  return cmd;
}

}  // namespace brask::cluster
