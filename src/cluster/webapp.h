// `webapp new`: scaffolds a Go backend, a React/TypeScript frontend, their
// Bazel files and a Tanka/Jsonnet Kubernetes environment into the monorepo.
//
// Every file comes from a template carried inside the executable
// (src/templates/, embedded at build time with the site defaults filled in)
// and is rendered with the small engine of cluster/template.h over the
// parameters derived from the name and the flags. Two layouts exist: the
// standard one under tools/ with a namespace of its own, and the
// experimental one under experimental/users/tenvik/ whose namespace is a
// sub-namespace of `experimental`.
//
// runWebappNew checks the name (and a given host name) before it touches
// anything, renders the eleven files in order, printing "  wrote PATH" after
// each, and prints the next steps. The first failure ends the run; files
// written before it stay, and nothing is ever deleted.
#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::cluster {

// A file carried inside the executable.
struct EmbeddedFile {
  std::string_view path;  // "templates/backend/main.go.tmpl"
  std::string_view data;
};
using TemplateSet = std::span<const EmbeddedFile>;

// The scaffold's thirteen templates, by path under "templates/". Defined in
// the source generated from src/templates/.
TemplateSet webappTemplates();

// The template parameters, derived once per run. All paths are relative to
// the workspace root and use "/".
struct webappParams {
  std::string Name;        // the name argument
  std::string BazelName;   // the name with "-" replaced by "_"
  std::string ImportPath;  // Go import path of the backend package
  std::string AppDir;      // tools/<name> or experimental/users/tenvik/<name>
  std::string K8sDir;      // the Tanka environment's folder
  std::string Hostname;    // --hostname, else <name>.<site base domain>
  std::string Namespace;   // <name>, or experimental-<name>
  std::string ImageRepo;   // <site Forgejo host>/tenvik/<name>
  bool IsExperimental = false;
  bool WithOIDC = false;  // read only by the standard layout's templates
};

// One file to render: template name (relative to templates/) and output
// path (relative to the workspace root).
struct tmplSpec {
  std::string tmpl;
  std::string out;
};

struct WebappNewOptions {
  std::string hostname;  // empty: <name>.<site base domain>
  bool experimental = false;
  bool oidc = false;
};

// True when `name` matches ^[a-z][a-z0-9-]*$.
bool validWebappName(std::string_view name);

// The parameters for `name` (not checked here) and the flags.
webappParams buildWebappParams(std::string_view name, const WebappNewOptions& opts);

// The eleven files in render order: backend, frontend, then the Kubernetes
// environment (the experimental Jsonnet and BUILD templates when
// IsExperimental).
std::vector<tmplSpec> webappFileSpecs(const webappParams& p);

// Renders template `tmpl` of `set` to `outPath` (absolute): creates the
// folder (0755) and the file (0666 less the umask), overwriting it. Errors:
//   reading template TMPL: open templates/TMPL: no such file or directory
//   parsing template TMPL: template: TMPL:LINE: …
//   mkdir DIR: mkdir …: …
//   creating PATH: open PATH: …
//   rendering PATH: …   (the file, created, stays)
Result<void> renderWebappFile(TemplateSet set, std::string_view tmpl, const std::string& outPath,
                              const webappParams& p);

// The whole command. The workspace root is BUILD_WORKSPACE_DIRECTORY when
// set and not empty, else the working directory. Errors:
//   invalid name "X": must be lowercase letters, digits, and hyphens, starting with a letter (no underscores)
//   invalid hostname "X": …
//   getting working directory: …
// and the errors of renderWebappFile.
Result<void> runWebappNew(Context& ctx, std::string_view name, const WebappNewOptions& opts);

// The build and deploy steps to run after scaffolding.
void printWebappNextSteps(std::ostream& out, const webappParams& p);

// `webapp new`, for the `webapp` group of the tree.
std::unique_ptr<cli::Command> makeWebappNewCommand();

}  // namespace brask::cluster
