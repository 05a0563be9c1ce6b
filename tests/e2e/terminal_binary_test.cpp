// The built executable at a real pseudo-terminal: an escape sequence a
// server puts in an issue reaches the terminal escaped, never as a sequence
// the terminal would obey.
#include <gtest/gtest.h>

#include "fakes/fake_forgejo.h"
#include "support/process.h"
#include "support/pty.h"

namespace brask::testing {
namespace {

TEST(TerminalBinary, Osc52FromAServerArrivesEscaped) {
  fakes::FakeForgejo forge;
  forge.srv.on(
      "GET", "/api/v1/repos/o/r/issues/7",
      fakes::FakeAnswer::json(200, R"({"number":7,"title":"hello\u001b]52;c;cm0gLXJmIH4=\u0007","state":"open",)"
                                   R"("body":"see\u001b]52;c;cGF5\u001b\\ here","user":{"login":"eve"},)"
                                   R"("created_at":"2024-03-01T10:00:00Z","html_url":"https://forge/o/r/issues/7"})"));
  auto env = baseEnv(makeTempDir("brask-e2e-tty"));
  env["FORGEJO_TOKEN"] = "tok";
  env["SSL_CERT_FILE"] = fakes::TestCA::shared().caFile();
  PtyRun run({BRASK_BINARY, "issue", "view", "o/r", "7", "--host", forge.host()}, env);
  const int status = run.wait();
  const std::string& out = run.output();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("# #7 hello\\x1b]52;c;cm0gLXJmIH4=\\x07 (open)"), std::string::npos) << out;
  EXPECT_NE(out.find("see\\x1b]52;c;cGF5\\x1b\\ here"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\a'), std::string::npos) << out;
}

}  // namespace
}  // namespace brask::testing
