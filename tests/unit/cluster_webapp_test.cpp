// `webapp new` through the real command tree: the name rule, both layouts,
// --oidc, --hostname, the workspace root, overwriting and failures; then the
// generated files, checked with the real tools (gofmt, jsonnetfmt, jsonnet,
// tsc, Python's parsers) as the monorepo's build would read them.
#include <brask/site_defaults.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cluster/webapp.h"
#include "core/fs.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"

namespace brask::cluster {
namespace {

using nlohmann::json;
using Flags = std::vector<std::string>;

// Holds the helpers of the tool tests: summarize.py, the jsonnet library folder given to -J, and
// react.d.ts for tsc.
const std::string kFixtures = std::string(BRASK_SOURCE_DIR) + "/tests/fixtures/webapp";

// The search resumes after the inserted text, so a replacement that contains the searched string
// is not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops. The searched string must
// not be empty, since an empty one matches at every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
    s.replace(i, from.size(), to);
  return s;
}

// The site defaults as placeholders, so goldens hold whatever this build
// was configured with.
std::string unsite(std::string s) {
  // The base domain goes last. If one of the other values contains it, replacing it first would
  // break that value up and its own placeholder would no longer match.
  s = replaceAll(std::move(s), site::kModulePrefix, "<module-prefix>");
  s = replaceAll(std::move(s), site::kKubeAPIURL, "<kube-api-url>");
  s = replaceAll(std::move(s), site::kForgejoHost, "<forgejo-host>");
  return replaceAll(std::move(s), site::kBaseDomain, "<base-domain>");
}

// Matches what buildWebappParams gives without a hostname, but only for the name my-app, which
// scaffold uses by default.
std::string defaultHost() { return std::string("my-app.") + site::kBaseDomain; }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644. After a failed stat the zeroed struct yields 0, with the failure already recorded.
  return st.st_mode & 07777;
}

// Every entry under `dir`, relative, folders marked with a trailing "/".
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto rel = std::filesystem::relative(e.path(), dir).string();
    out.push_back(e.is_directory() ? rel + "/" : rel);
  }
  // Directory iteration has no fixed order, so only a sorted list can be compared. The trailing
  // slash takes part in the sort, so an expected list must carry it before being sorted itself.
  std::sort(out.begin(), out.end());
  return out;
}

// The paths of the "  wrote PATH" lines.
std::vector<std::string> wrotePaths(const std::string& out) {
  std::vector<std::string> paths;
  std::size_t pos = 0;
  while ((pos = out.find("  wrote ", pos)) != std::string::npos) {
    // Eight is the length of "  wrote ", so pos lands on the first character of the path. The
    // paths keep their printed order, which BothLayouts relies on; tree, in contrast, sorts.
    pos += 8;
    paths.push_back(out.substr(pos, out.find('\n', pos) - pos));
  }
  return paths;
}

// One finished run: its folder, its output and the parameters its paths derive from. The backend,
// frontend and k8s helpers return paths relative to dir, as the command prints them, so they must
// go through path or read before touching the disk.
struct Scaffold {
  std::string dir;
  testing::CommandRun run;
  webappParams params;

  std::string path(const std::string& rel) const { return dir + "/" + rel; }
  std::string read(const std::string& rel) const {
    auto r = fs::readFile(path(rel));
    // A file that cannot be read fails the test here and comes back as "". Two unreadable files
    // would then compare equal, so this check is what keeps the comparing tests honest.
    EXPECT_TRUE(r) << rel;
    return r.value_or("");
  }
  std::vector<tmplSpec> files() const { return webappFileSpecs(params); }
  std::string backend(const std::string& f) const { return params.AppDir + "/backend/" + f; }
  std::string frontend(const std::string& f) const { return params.AppDir + "/frontend/" + f; }
  std::string k8s(const std::string& f) const { return params.K8sDir + "/" + f; }
};

// The umask belongs to the whole process and is subtracted from the modes of new files and
// folders. Fixing it at 022 makes the 0644 and 0755 checks independent of the shell that started
// the tests, and restoring it keeps the change out of other tests.
class WebappNew : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // Runs `brask webapp new <name> <flags>` in a fresh folder.
  static Scaffold scaffold(const Flags& flags = {}, const std::string& name = "my-app") {
    Scaffold s;
    s.dir = testing::makeTempDir("brask-webapp");
    testing::CommandHarness h;
    h.cwd = s.dir;
    Flags argv{"webapp", "new", "--", name};
    // Flags go in front of the "--", which sits two from the end: {"--oidc"} gives webapp new
    // --oidc -- my-app. Behind it they would be taken as plain arguments.
    argv.insert(argv.end() - 2, flags.begin(), flags.end());
    s.run = h.run(argv);
    auto has = [&](const char* f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
    // Computed again from the flags, not read from the run. A --hostname flag is not carried over,
    // so params.Hostname stays the default even for such a run; the file paths do not depend on
    // it.
    s.params = buildWebappParams(name, {.experimental = has("--experimental"), .oidc = has("--oidc")});
    // Must be an EXPECT: the ASSERT macros return without a value, which a function returning
    // Scaffold cannot do. A failed run therefore still hands back its folder and output.
    EXPECT_EQ(s.run.exitCode, 0) << s.run.err;
    return s;
  }

 private:
  mode_t oldMask_ = 0;
};

TEST_F(WebappNew, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"my-app", true}, {"a", true},       {"a-", true},    {"x9-y", true},    {"My-app", false},
      {"9app", false},  {"my_app", false}, {"-app", false}, {"my.app", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CommandHarness h;
    h.cwd = testing::makeTempDir("brask-webapp");
    // The "--" lets "-app" and the empty name reach the name check instead of being read as a flag
    // or dropped from the command's arguments.
    auto r = h.run({"webapp", "new", "--", c.name});
    if (c.ok) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(fs::fileExists(h.cwd + "/tools/" + c.name + "/backend/main.go"));
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, "invalid name \"" + c.name +
                             "\": must be lowercase letters, digits, and hyphens, starting with a letter (no "
                             "underscores)");
    EXPECT_EQ(r.out, "");
    // The name must be checked before anything is created: a refused name leaves not even a folder
    // behind.
    EXPECT_TRUE(tree(h.cwd).empty());
  }
}

TEST_F(WebappNew, Parameters) {
  const std::string prefix = site::kModulePrefix;
  auto p = buildWebappParams("my-app", {});
  EXPECT_EQ(p.Name, "my-app");
  // Bazel target names take an underscore where the name has a hyphen, so my-app becomes my_app.
  // Paths, namespace and image keep the hyphen.
  EXPECT_EQ(p.BazelName, "my_app");
  EXPECT_EQ(p.ImportPath, prefix + "/tools/my-app/backend");
  EXPECT_EQ(p.AppDir, "tools/my-app");
  EXPECT_EQ(p.K8sDir, "k8s/configs/environments/my-app");
  EXPECT_EQ(p.Hostname, defaultHost());
  EXPECT_EQ(p.Namespace, "my-app");
  EXPECT_EQ(p.ImageRepo, std::string(site::kForgejoHost) + "/tenvik/my-app");
  EXPECT_FALSE(p.IsExperimental);
  EXPECT_FALSE(p.WithOIDC);

  // The experimental layout moves the import path and both folders and prefixes the namespace,
  // while the Bazel name and the image repository stay the same as in the standard one. A given
  // hostname is taken over unchanged.
  auto e = buildWebappParams("my-app", {.hostname = "app.other.test", .experimental = true, .oidc = true});
  EXPECT_EQ(e.BazelName, "my_app");
  EXPECT_EQ(e.ImportPath, prefix + "/experimental/users/tenvik/my-app/backend");
  EXPECT_EQ(e.AppDir, "experimental/users/tenvik/my-app");
  EXPECT_EQ(e.K8sDir, "experimental/users/tenvik/k8s/configs/environments/my-app");
  EXPECT_EQ(e.Hostname, "app.other.test");
  EXPECT_EQ(e.Namespace, "experimental-my-app");
  EXPECT_EQ(e.ImageRepo, p.ImageRepo);
  EXPECT_TRUE(e.IsExperimental);
  EXPECT_TRUE(e.WithOIDC);
}

// Each layout writes its eleven files (and nothing else) with the usual
// modes, and prints them and the next steps.
TEST_F(WebappNew, BothLayouts) {
  struct Case {
    Flags flags;
    const char* golden;
  } cases[] = {
      {{}, "webapp/new_standard.txt"},
      {{"--experimental"}, "webapp/new_experimental.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto s = scaffold(c.flags);
    testing::expectGolden(c.golden, unsite(s.run.out));
    EXPECT_EQ(s.run.err, "");

    // The expected tree is built from the file specs alone, so an extra file or folder on disk
    // makes the comparison fail just as an absent one does.
    std::vector<std::string> want;
    for (const auto& f : s.files()) {
      want.push_back(f.out);
      EXPECT_EQ(modeOf(s.path(f.out)), 0644u) << f.out;
      // Every folder on the way, 0755.
      for (auto d = std::filesystem::path(f.out).parent_path(); !d.empty(); d = d.parent_path()) {
        // For tools/my-app/backend/main.go the walk adds tools/my-app/backend/, tools/my-app/ and
        // tools/, then stops, as the parent of a single relative name is empty. It needs relative
        // paths: the parent of "/" is "/" again, so an absolute one would loop forever.
        want.push_back(d.string() + "/");
        EXPECT_EQ(modeOf(s.path(d.string())), 0755u) << d;
      }
    }
    // Files in the same folder each add that folder and its parents. Unique removes neighbouring
    // duplicates only, so the sort has to come first, and tree expects that order anyway.
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(tree(s.dir), want);
    auto wrote = wrotePaths(s.run.out);
    EXPECT_EQ(wrote.size(), 11u);
    // The printed order must be the order of the specs, so a reader of a broken-off run can tell
    // how far it got.
    for (std::size_t i = 0; i < wrote.size(); ++i) EXPECT_EQ(wrote[i], s.files()[i].out);
  }
}

TEST_F(WebappNew, Help) {
  testing::CommandHarness h;
  auto r = h.run({"webapp", "new", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  testing::expectGolden("webapp/new_help.txt", unsite(r.out));
}

// --oidc adds the secrets import, secret object, security policy and
// dependency to the standard environment, and changes nothing else; the
// experimental layout ignores it.
TEST_F(WebappNew, OidcChangesOnlyTheStandardEnvironment) {
  // Two runs in two temporary folders. The relative paths are the same for both, since --oidc
  // alters no folder, so the specs of one can be used to read the other.
  auto plain = scaffold(), oidc = scaffold({"--oidc"});
  for (const auto& f : plain.files()) {
    SCOPED_TRACE(f.out);
    if (f.out == plain.k8s("main.jsonnet") || f.out == plain.k8s("BUILD.bazel"))
      EXPECT_NE(plain.read(f.out), oidc.read(f.out));
    else
      EXPECT_EQ(plain.read(f.out), oidc.read(f.out));
  }
  // The object key my_app uses the underscore form, while the name passed to the policy keeps the
  // hyphen. Each part must also be absent from the plain file, which shows that it comes from the
  // flag.
  const std::string jsonnet = oidc.read(oidc.k8s("main.jsonnet"));
  for (const char* part : {"import 'k8s/configs/environments/network/secrets.json'",
                           "gateway.OIDCSecret(namespace, 'oidc-kube-secret', secrets.oauth2_kube_client_secret)",
                           "my_app: gateway.KubeSSOSecurityPolicy(namespace, 'my-app', hostname)"}) {
    EXPECT_NE(jsonnet.find(part), std::string::npos) << part;
    EXPECT_EQ(plain.read(plain.k8s("main.jsonnet")).find(part), std::string::npos) << part;
  }

  auto exp = scaffold({"--experimental"}), expOIDC = scaffold({"--experimental", "--oidc"});
  // The outputs can be equal although the runs used different folders, because the printed paths
  // are relative. It also means an ignored --oidc prints no notice on standard output.
  EXPECT_EQ(exp.run.out, expOIDC.run.out);
  for (const auto& f : exp.files()) EXPECT_EQ(exp.read(f.out), expOIDC.read(f.out)) << f.out;
}

TEST_F(WebappNew, HostnameChangesOnlyTheHost) {
  auto plain = scaffold(), custom = scaffold({"--hostname", "app.internal.test"});
  EXPECT_EQ(plain.run.out, custom.run.out);
  // Swapping the host in the plain files must give the custom ones exactly. This catches a place
  // that still has the default host as well as any other text the flag might disturb.
  for (const auto& f : plain.files())
    EXPECT_EQ(replaceAll(plain.read(f.out), defaultHost(), "app.internal.test"), custom.read(f.out)) << f.out;
  EXPECT_NE(custom.read(custom.k8s("main.jsonnet")).find("local hostname = 'app.internal.test';"), std::string::npos);

  // The host lands in generated code: only a DNS name passes.
  for (const char* bad : {"App.test", "my app.test", "a'.test", "-a.test", "a..test", "a.test.", "*."}) {
    // The values cover an uppercase letter, a space, a quote, a leading hyphen, an empty label, a
    // trailing dot and a wildcard with nothing after it. The quote matters most: in main.jsonnet
    // the host stands between single quotes, and "a'.test" would end that string early.
    SCOPED_TRACE(bad);
    testing::CommandHarness h;
    h.cwd = testing::makeTempDir("brask-webapp");
    auto r = h.run({"webapp", "new", "my-app", "--hostname", bad});
    EXPECT_EQ(r.message, "invalid hostname \"" + std::string(bad) +
                             "\": must be a DNS name of lowercase letters, digits, hyphens and dots");
    EXPECT_TRUE(tree(h.cwd).empty());
  }
  // A leading "*." is accepted when a name follows it, unlike the bare one above.
  EXPECT_EQ(scaffold({"--hostname", "*.apps.test"}).run.exitCode, 0);
}

TEST_F(WebappNew, WorkspaceRoot) {
  testing::CommandHarness h;
  h.cwd = testing::makeTempDir("brask-webapp-cwd");
  const std::string ws = testing::makeTempDir("brask-webapp-ws");
  // The trailing slash checks that joining the root with a relative path copes with one. The
  // printed paths must stay relative to the root, which is why ws is put in front of them below.
  h.env.set("BUILD_WORKSPACE_DIRECTORY", ws + "/");
  auto r = h.run({"webapp", "new", "my-app"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With the variable set, the working directory must play no part at all.
  EXPECT_TRUE(tree(h.cwd).empty());
  EXPECT_EQ(wrotePaths(r.out).size(), 11u);
  for (const auto& p : wrotePaths(r.out)) EXPECT_TRUE(fs::fileExists(ws + "/" + p)) << p;

  // Set but empty: the working directory.
  h.env.set("BUILD_WORKSPACE_DIRECTORY", "");
  ASSERT_EQ(h.run({"webapp", "new", "my-app"}).exitCode, 0);
  EXPECT_TRUE(fs::fileExists(h.cwd + "/tools/my-app/backend/main.go"));

  // The harness supplies a working directory, so this part calls runWebappNew directly with a
  // Context whose lookup fails. Its MapEnv is empty, so there is no workspace variable to avoid
  // the lookup.
  std::istringstream in;
  std::ostringstream out, err;
  MapEnv env;
  Context ctx{in,
              out,
              err,
              env,
              systemHostname,
              [] { return Result<std::string>(fail("getwd: no such file or directory")); },
              systemNow};
  auto r2 = runWebappNew(ctx, "my-app", {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "getting working directory: getwd: no such file or directory");
  // The root is settled before the first file, so no "wrote" line may appear when it cannot be
  // found.
  EXPECT_EQ(out.str(), "");
}

TEST_F(WebappNew, OverwritesAnExistingScaffold) {
  auto s = scaffold();
  const std::string mainGo = s.read(s.backend("main.go"));
  // One file the scaffold owns gets foreign content, and one it does not know is added beside it.
  // The second run must restore the first and leave the second, so it may not clear the folder.
  ASSERT_TRUE(fs::writeFile(s.path(s.backend("main.go")), "stale", 0600));
  ASSERT_TRUE(fs::writeFile(s.path(s.backend("notes.txt")), "mine", 0644));

  testing::CommandHarness h;
  h.cwd = s.dir;
  auto again = h.run({"webapp", "new", "my-app"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  // Replaced files are reported just like new ones, so a repeated run prints the same text.
  EXPECT_EQ(again.out, s.run.out);
  EXPECT_EQ(s.read(s.backend("main.go")), mainGo);
  EXPECT_EQ(s.read(s.backend("notes.txt")), "mine");
}

TEST_F(WebappNew, FirstFailureEndsTheRun) {
  const std::string dir = testing::makeTempDir("brask-webapp");
  // A file where the frontend's folder belongs: the fourth file fails.
  ASSERT_TRUE(fs::mkdirAll(dir + "/tools/my-app", 0755));
  // A regular file in the place of a folder makes mkdir fail with "not a directory", whatever
  // rights the test user has; a permission trick would not stop root.
  ASSERT_TRUE(fs::writeFile(dir + "/tools/my-app/frontend", "", 0644));
  testing::CommandHarness h;
  h.cwd = dir;
  auto r = h.run({"webapp", "new", "my-app"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string folder = dir + "/tools/my-app/frontend";
  EXPECT_EQ(r.message, "mkdir " + folder + ": mkdir " + folder + ": not a directory");
  EXPECT_EQ(r.out,
            "  wrote tools/my-app/backend/main.go\n"
            "  wrote tools/my-app/backend/BUILD.bazel\n"
            "  wrote tools/my-app/backend/main_test.go\n");
  // The three files written earlier stay, since a failed run undoes nothing, and no k8s folder
  // appears, since the specs behind the failing one are not started.
  EXPECT_EQ(tree(dir), (std::vector<std::string>{"tools/", "tools/my-app/", "tools/my-app/backend/",
                                                 "tools/my-app/backend/BUILD.bazel", "tools/my-app/backend/main.go",
                                                 "tools/my-app/backend/main_test.go", "tools/my-app/frontend"}));
}

TEST_F(WebappNew, RenderErrors) {
  using namespace std::string_view_literals;
  // renderWebappFile takes its template table as an argument, so broken templates can be tried
  // without touching the embedded set. The table's paths start with templates/, while callers and
  // parse errors use the bare file name.
  const EmbeddedFile files[] = {
      {"templates/ok.tmpl", "{{.Name}}\n"sv},
      {"templates/bad.tmpl", "line\n{{if .WithOIDC}}\n"sv},
      {"templates/field.tmpl", "{{.Nope}}"sv},
  };
  const std::string dir = testing::makeTempDir("brask-webapp");
  const auto p = buildWebappParams("my-app", {});
  struct Case {
    const char* tmpl;
    std::string out;
    std::string want;
  } cases[] = {
      {"nope.tmpl", dir + "/a", "reading template nope.tmpl: open templates/nope.tmpl: no such file or directory"},
      {"bad.tmpl", dir + "/a",
       "parsing template bad.tmpl: template: bad.tmpl:2: unclosed {{if .WithOIDC}}: missing {{end}}"},
      {"ok.tmpl", dir, "creating " + dir + ": open " + dir + ": is a directory"},
      {"field.tmpl", dir + "/sub/f", "rendering " + dir + "/sub/f: template: field.tmpl:1: no field .Nope in the data"},
  };
  // The cases fail one stage later each time except that opening comes before rendering: look up
  // the template, parse it, create the output, render into it. The first word of each message
  // tells which stage stopped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto r = renderWebappFile(files, c.tmpl, c.out, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Nothing is made before the template parses; a failed rendering leaves
  // the created file.
  EXPECT_FALSE(fs::fileExists(dir + "/a"));
  // "missing" tells an absent file from an empty one: the file must exist with no content, and its
  // folder sub must have been made too.
  EXPECT_EQ(fs::readFile(dir + "/sub/f").value_or("missing"), "");
  // The same table and parameters succeed with a good template, and both absent folders x and y
  // are made on the way.
  ASSERT_TRUE(renderWebappFile(files, "ok.tmpl", dir + "/x/y/ok", p));
  EXPECT_EQ(fs::readFile(dir + "/x/y/ok").value_or(""), "my-app\n");
}

TEST(WebappTemplates, EmbeddedSetIsComplete) {
  std::vector<std::string> names;
  for (const auto& f : webappTemplates()) {
    names.emplace_back(f.path);
    // The template engine acts on double braces only, so a leftover @BRASK_ marker would pass
    // through as plain text and end up in the generated project.
    EXPECT_EQ(f.data.find("@BRASK_"), std::string_view::npos) << f.path << " has an unfilled setting";
  }
  // The comparison includes the order, so a new template must be entered at its sorted place.
  // There are thirteen templates for eleven files because the k8s BUILD.bazel and main.jsonnet
  // have a second, experimental version.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "templates/backend/BUILD.bazel.tmpl",
                       "templates/backend/main.go.tmpl",
                       "templates/backend/main_test.go.tmpl",
                       "templates/frontend/BUILD.bazel.tmpl",
                       "templates/frontend/src/App.tsx.tmpl",
                       "templates/frontend/src/index.html.tmpl",
                       "templates/frontend/src/index.tsx.tmpl",
                       "templates/frontend/src/style.css.tmpl",
                       "templates/k8s/BUILD.bazel.tmpl",
                       "templates/k8s/BUILD_experimental.bazel.tmpl",
                       "templates/k8s/main.jsonnet.tmpl",
                       "templates/k8s/main_experimental.jsonnet.tmpl",
                       "templates/k8s/spec.json.tmpl",
                   }));
}

// The generated files, read by the tools that will read them in the
// monorepo (installed by scripts/setup.sh).
class WebappFiles : public WebappNew {
 protected:
  // Takes argv by value because the program name is turned into a full path under /usr/bin, so
  // PATH does not decide which tool runs. Each call gets an environment made from a new temporary
  // folder. An absent tool is recorded as a failure and the start is still attempted.
  static testing::ProcessResult tool(std::vector<std::string> argv, const std::string& cwd = "") {
    argv[0] = "/usr/bin/" + argv[0];
    EXPECT_TRUE(fs::fileExists(argv[0])) << argv[0] << " is missing: scripts/setup.sh installs it";
    testing::ProcessOptions opts;
    opts.env = testing::baseEnv(testing::makeTempDir("brask-webapp-home"));
    opts.cwd = cwd;
    return testing::runProcess(argv, opts);
  }

  // The tool's standard output as JSON, after checking that it succeeded.
  static json toolJSON(const std::vector<std::string>& argv) {
    auto r = tool(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With exceptions off, output that is not JSON gives a discarded value instead of a throw, and
    // comparing that with an expected value fails in the normal way.
    return json::parse(r.out, nullptr, false);
  }

  // The result is an array of the file's calls in order, each with fn, args and kwargs; target
  // searches it by name.
  static json starlark(const Scaffold& s, const std::string& rel) {
    return toolJSON({"python3", kFixtures + "/summarize.py", "starlark", s.path(rel)});
  }

  // The keyword arguments of the call of `fn` named `name`.
  static json target(const json& calls, const std::string& fn, const std::string& name) {
    // Calls without a name count as having "", so they are passed over. The first match wins.
    for (const auto& c : calls)
      if (c["fn"] == fn && c["kwargs"].value("name", "") == name) return c["kwargs"];
    ADD_FAILURE() << "no " << fn << "(name = \"" << name << "\")";
    // After the recorded failure an empty object is returned: looking up a key such as "srcs" in
    // it gives null, so the caller's comparisons fail too but do not crash.
    return json::object();
  }

  // Experimental with --oidc is left out, because OidcChangesOnlyTheStandardEnvironment shows that
  // it generates the same files as experimental alone. Each call runs the command three times in
  // new folders.
  static std::vector<Scaffold> variants() { return {scaffold(), scaffold({"--oidc"}), scaffold({"--experimental"})}; }
};

TEST_F(WebappFiles, GoIsGofmtClean) {
  for (const auto& s : variants()) {
    auto r = tool({"gofmt", "-e", "-l", s.path(s.backend("main.go")), s.path(s.backend("main_test.go"))});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With -l gofmt names the files it would reformat but still exits with 0, so the exit code
    // covers syntax errors and only the empty output proves the formatting.
    EXPECT_EQ(r.out + r.err, "");
    const std::string mainGo = s.read(s.backend("main.go"));
    for (const std::string& part :
         {std::string("\"") + site::kModulePrefix + "/tools/webapp/bundlehost\"",
          std::string("//go:embed bundle_tar.tar\n"), std::string("\"message\": \"hello from my-app\""),
          std::string("log.Printf(\"my-app listening on :%s\", port)")})
      EXPECT_NE(mainGo.find(part), std::string::npos) << part;
  }
}

// Formatted as jsonnetfmt writes it, and evaluating (against stand-ins of
// the monorepo's libraries) to the objects the environment must hold.
TEST_F(WebappFiles, JsonnetIsFormattedAndEvaluates) {
  for (const auto& s : variants()) {
    SCOPED_TRACE(s.params.K8sDir + (s.params.WithOIDC ? " --oidc" : ""));
    const std::string file = s.path(s.k8s("main.jsonnet"));
    // With --test jsonnetfmt changes nothing and signals a file it would rewrite through its exit
    // code.
    auto fmt = tool({"jsonnetfmt", "--test", file});
    EXPECT_EQ(fmt.exitCode, 0) << fmt.err;

    json env = toolJSON({"jsonnet", "-J", kFixtures + "/jsonnet", file});
    // Mirrors the rule that the experimental layout ignores --oidc: WithOIDC alone does not mean
    // that the secret and the policy are present.
    const bool exp = s.params.IsExperimental, oidc = s.params.WithOIDC && !exp;
    const std::string ns = exp ? "experimental-my-app" : "my-app";

    json keys = json::array();
    // Objects of this JSON type keep their keys sorted, so the expected names must be in
    // alphabetical order. Comparing the whole list also catches an object that should not be
    // there.
    for (const auto& [k, v] : env.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              oidc ? json({"deployment", "gateway", "namespace", "oidcSecret", "route", "securityPolicies", "service"})
                   : json({"deployment", "gateway", "namespace", "route", "service"}));

    // The experimental layout asks for a subnamespace below "experimental" instead of creating a
    // namespace. The anchor's name has to equal ns, in which all the other objects are placed.
    EXPECT_EQ(env["namespace"], exp ? json::parse(R"({"apiVersion": "hnc.x-k8s.io/v1alpha2",
        "kind": "SubnamespaceAnchor", "metadata": {"name": "experimental-my-app", "namespace": "experimental"}})")
                                    : json::parse(R"({"apiVersion": "v1", "kind": "Namespace",
        "metadata": {"name": "my-app"}})"));

    // Port 8080 has to agree in several places: the PORT variable, the container port, both
    // probes, the service's targetPort and the route. Changing it in the template means changing
    // each of these expectations.
    json container = json::parse(R"({
      "name": "my-app",
      "ports": [{"containerPort": 8080, "name": "http"}],
      "env": [{"name": "PORT", "value": "8080"}],
      "livenessProbe": {"httpGet": {"path": "/healthz", "port": 8080}, "initialDelaySeconds": 5, "periodSeconds": 30},
      "readinessProbe": {"httpGet": {"path": "/healthz", "port": 8080}, "initialDelaySeconds": 3, "periodSeconds": 10},
      "resources": {"requests": {"cpu": "10m", "memory": "32Mi"}, "limits": {"cpu": "200m", "memory": "128Mi"}}})");
    // The standard image follows the cluster configuration (the stand-in's
    // cluster.test); the experimental one is fixed at build time.
    container["image"] =
        exp ? std::string(site::kForgejoHost) + "/tenvik/my-app:latest" : "forgejo.cluster.test/tenvik/my-app:latest";
    // The selector has to match the pod template's labels, or Kubernetes refuses the Deployment,
    // and the service below selects the same app label. The explicit json::array keeps containers
    // a list even though it holds one element.
    json deployment = {
        {"apiVersion", "apps/v1"},
        {"kind", "Deployment"},
        {"metadata", {{"name", "my-app"}, {"namespace", ns}}},
        {"spec",
         {{"replicas", 1},
          {"selector", {{"matchLabels", {{"app", "my-app"}}}}},
          {"template",
           {{"metadata", {{"labels", {{"app", "my-app"}}}}}, {"spec", {{"containers", json::array({container})}}}}}}}};
    EXPECT_EQ(env["deployment"], deployment);
    EXPECT_EQ(env["service"], json::parse(R"({"apiVersion": "v1", "kind": "Service",
        "metadata": {"name": "my-app", "namespace": ")" +
                                          ns + R"("},
        "spec": {"selector": {"app": "my-app"}, "ports": [{"name": "http", "port": 80, "targetPort": 8080}]}})"));
    // The fixture library answers with the name of the called function and its arguments, so these
    // comparisons check how main.jsonnet calls it, not what a real gateway looks like. The route's
    // "gateway" must be the name given here, main.
    EXPECT_EQ(env["gateway"], json({{"fn", "Gateway"},
                                    {"namespace", ns},
                                    {"name", "main"},
                                    {"hostname", defaultHost()},
                                    {"certName", "my-app-cert"},
                                    {"http", false}}));
    EXPECT_EQ(env["route"], json({{"fn", "HTTPRoute"},
                                  {"namespace", ns},
                                  {"name", "my-app"},
                                  {"hostname", defaultHost()},
                                  {"service", "my-app"},
                                  {"port", 8080},
                                  {"gateway", "main"}}));
    if (!oidc) continue;
    // The client secret's value comes from the fixture's secrets.json, so a match shows that the
    // import is really connected to the call.
    EXPECT_EQ(env["oidcSecret"], json({{"fn", "OIDCSecret"},
                                       {"namespace", ns},
                                       {"name", "oidc-kube-secret"},
                                       {"clientSecret", "client-secret-from-network"}}));
    EXPECT_EQ(
        env["securityPolicies"],
        json(
            {{"my_app",
              {{"fn", "KubeSSOSecurityPolicy"}, {"namespace", ns}, {"name", "my-app"}, {"hostname", defaultHost()}}}}));
  }
}

TEST_F(WebappFiles, SpecJson) {
  for (const auto& s : variants()) {
    SCOPED_TRACE(s.params.K8sDir);
    json spec = json::parse(s.read(s.k8s("spec.json")), nullptr, false);
    // Only spec.namespace follows the layout: experimental-my-app for the experimental one. Both
    // metadata values say environments/my-app either way.
    EXPECT_EQ(spec, json::parse(R"({"apiVersion": "tanka.dev/v1alpha1", "kind": "Environment",
        "metadata": {"name": "environments/my-app", "namespace": "environments/my-app/main.jsonnet"},
        "spec": {"apiServer": ")" +
                                std::string(site::kKubeAPIURL) + R"(", "namespace": ")" + s.params.Namespace + R"(",
          "resourceDefaults": {}, "expectVersions": {}, "injectLabels": true}})"));
  }
}

TEST_F(WebappFiles, BazelFilesParseWithTheirTargets) {
  for (const auto& s : variants()) {
    const std::string app = "//" + s.params.AppDir;
    SCOPED_TRACE(app);
    json backend = starlark(s, s.backend("BUILD.bazel"));
    // The tar is the link between the two halves: it collects the page, script and style from the
    // frontend package, and its output bundle_tar.tar is the file that main.go embeds. Renaming it
    // means changing the go:embed line and embedsrcs as well.
    EXPECT_EQ(
        target(backend, "pkg_tar", "bundle_tar"),
        json({{"name", "bundle_tar"},
              {"srcs", {app + "/frontend:bundle.css", app + "/frontend:bundle.js", app + "/frontend:src/index.html"}},
              {"out", "bundle_tar.tar"},
              {"package_dir", "dist"}}));
    json lib = target(backend, "go_library", "my_app_lib");
    EXPECT_EQ(lib["srcs"], json({"main.go"}));
    EXPECT_EQ(lib["embedsrcs"], json({":bundle_tar"}));
    EXPECT_EQ(lib["importpath"], s.params.ImportPath);
    EXPECT_EQ(lib["visibility"], json({"//visibility:private"}));
    EXPECT_EQ(lib["deps"], json({"//tools/webapp/bundlehost"}));
    json bin = target(backend, "go_binary", "my_app");
    EXPECT_EQ(bin["embed"], json({":my_app_lib"}));
    // The target platform is fixed, so the image gets a Linux amd64 binary even when built on
    // another system; pure "on" builds it without cgo.
    EXPECT_EQ(bin["goos"], "linux");
    EXPECT_EQ(bin["goarch"], "amd64");
    EXPECT_EQ(bin["pure"], "on");
    EXPECT_EQ(bin["visibility"], json({"//visibility:public"}));
    EXPECT_EQ(target(backend, "go_test", "my_app_test")["srcs"], json({"main_test.go"}));
    json image = target(backend, "app_container", "image");
    EXPECT_EQ(image["binary"], ":my_app");
    EXPECT_EQ(image["repository"], s.params.ImageRepo);

    json frontend = starlark(s, s.frontend("BUILD.bazel"));
    // These two calls are found by position, so a call added above them shifts the indexes. The
    // visibility has to cover the whole app folder, because the backend's tar in a sibling package
    // uses the frontend's outputs.
    EXPECT_EQ(frontend[1], json({{"fn", "package"},
                                 {"args", json::array()},
                                 {"kwargs", {{"default_visibility", {app + ":__subpackages__"}}}}}));
    EXPECT_EQ(frontend[2]["args"], json({{"src/index.html"}}));
    json bundle = target(frontend, "ts_frontend", "bundle");
    // index.html is not a source of the bundle: the backend's tar takes it directly from the
    // frontend package.
    EXPECT_EQ(bundle["srcs"], json({"src/App.tsx", "src/index.tsx", "src/style.css"}));
    EXPECT_EQ(bundle["entry_point"], "src/index.tsx");
    EXPECT_EQ(bundle["deps"], json({"//:node_modules/@types/react", "//:node_modules/@types/react-dom",
                                    "//:node_modules/react", "//:node_modules/react-dom"}));

    json k8s = starlark(s, s.k8s("BUILD.bazel"));
    json main = target(k8s, "jsonnet_to_json", "main");
    EXPECT_EQ(main["src"], "main.jsonnet");
    EXPECT_EQ(main["outs"], json({"main.json"}));
    EXPECT_EQ(main["visibility"], json({"//visibility:public"}));
    json deps = s.params.IsExperimental
                    ? json({"//k8s/configs/templates", "//experimental/users/tenvik/k8s/configs/templates"})
                    : json({"//k8s/configs/templates"});
    // JSON arrays compare in order, so the secrets library has to be put first, where the
    // generated file lists it. It belongs to the secrets.json import that --oidc adds.
    if (s.params.WithOIDC && !s.params.IsExperimental)
      deps.insert(deps.begin(), "//k8s/configs/environments/network:secrets_lib");
    EXPECT_EQ(main["deps"], deps);
    // ":main" is the jsonnet_to_json target checked above, so the environment uses the evaluated
    // JSON, not the jsonnet source.
    EXPECT_EQ(target(k8s, "cluster_environment", "my-app"),
              json({{"name", "my-app"}, {"main", ":main"}, {"spec", "spec.json"}}));
  }
}

TEST_F(WebappFiles, TypeScriptChecks) {
  auto s = scaffold();
  const std::string config = s.path("tsconfig.json");
  // An empty "types" stops tsc from loading type packages it finds by itself, so React's types
  // come from the fixture react.d.ts. The "files" entries are full paths, because the fixture lies
  // outside the scaffold's folder.
  json tsconfig = {
      {"compilerOptions",
       {{"strict", true},
        {"noEmit", true},
        {"noUnusedLocals", true},
        {"noUnusedParameters", true},
        {"isolatedModules", true},
        {"jsx", "react-jsx"},
        {"target", "es2020"},
        {"module", "es2020"},
        {"moduleResolution", "node"},
        {"lib", {"es2020", "dom"}},
        {"types", json::array()}}},
      {"files", {kFixtures + "/react.d.ts", s.path(s.frontend("src/index.tsx")), s.path(s.frontend("src/App.tsx"))}},
  };
  ASSERT_TRUE(fs::writeFile(config, tsconfig.dump(), 0644));
  auto r = tool({"tsc", "-p", config});
  // tsc writes its findings to standard output, so both streams go into the failure text.
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The JSX {message} must survive rendering: single braces mean nothing to the template engine,
  // while the heading's name has been filled in.
  const std::string app = s.read(s.frontend("src/App.tsx"));
  for (const char* part : {"useState(\"loading...\")", "fetch(\"/api/v1/hello\")", "setMessage(data.message)",
                           "setMessage(\"error\")", "<div className=\"app\">", "<h1>my-app</h1>", "<p>{message}</p>"})
    EXPECT_NE(app.find(part), std::string::npos) << part;
  EXPECT_NE(s.read(s.frontend("src/index.tsx")).find("createRoot(container).render("), std::string::npos);
}

TEST_F(WebappFiles, HtmlIsWellFormed) {
  auto s = scaffold();
  // The two linked names must be those the backend packs next to the page, bundle.css and
  // bundle.js. The root holds one empty div, the place for React to render into.
  EXPECT_EQ(toolJSON({"python3", kFixtures + "/summarize.py", "html", s.path(s.frontend("src/index.html"))}),
            json::parse(R"({"lang": "en", "charset": "UTF-8", "viewport": "width=device-width, initial-scale=1.0",
                "title": "my-app", "stylesheets": ["bundle.css"], "scripts": ["bundle.js"],
                "root": [{"tag": "div", "children": 0, "text": ""}]})"));
}

}  // namespace
}  // namespace brask::cluster
