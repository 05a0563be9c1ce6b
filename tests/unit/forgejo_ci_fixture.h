// What the ci command tests share: a fake Forgejo over HTTPS (the test CA
// trusted through SSL_CERT_FILE), a command harness holding a token, and the
// answers Forgejo gives for runs and tasks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "fakes/fake_server.h"
#include "fakes/forgejo_api.h"
#include "fakes/test_ca.h"
#include "support/command.h"
#include "support/scoped_env.h"

namespace brask::forgejo::citest {

// One run as Forgejo lists it.
struct RunSpec {
  std::int64_t id = 0;
  std::int64_t index = 0;
  std::string prettyref = "main";
  std::string title = "Fix the build";
  std::string status = "success";
  std::string event = "push";
  std::string created = "2026-01-05T10:00:00Z";
  std::string updated = "2026-01-05T10:01:15Z";
};

// {"total_count":N,"workflow_runs":[...]}, the shape of the runs endpoint.
inline std::string runsAnswer(const std::vector<RunSpec>& runs) {
  json::Value list = json::Value::array();
  for (const auto& r : runs) {
    json::Value v = json::Value::object();
    v["id"] = r.id;
    v["index_in_repo"] = r.index;
    v["prettyref"] = r.prettyref;
    v["title"] = r.title;
    v["status"] = r.status;
    v["event"] = r.event;
    v["html_url"] = "https://forge/o/r/actions/runs/" + std::to_string(r.index);
    v["created"] = r.created;
    v["updated"] = r.updated;
    list.push_back(std::move(v));
  }
  json::Value answer = json::Value::object();
  answer["total_count"] = runs.size();
  answer["workflow_runs"] = std::move(list);
  return json::write(answer);
}

inline constexpr const char* kRunsPath = "/api/v1/repos/o/r/actions/runs";

class CiFixture : public ::testing::Test {
 protected:
  CiFixture() { h.env.set("FORGEJO_TOKEN", "tok"); }

  std::string host() const { return "127.0.0.1:" + std::to_string(srv.port()); }

  // `brask ci ARGS --host <the fake> --repo o/r`, in-process.
  testing::CommandRun ci(std::vector<std::string> args) const {
    args.insert(args.begin(), "ci");
    args.insert(args.end(), {"--host", host(), "--repo", "o/r"});
    return h.run(args);
  }

  testing::ScopedEnv ca_{"SSL_CERT_FILE", fakes::TestCA::shared().caFile()};
  fakes::FakeServer srv{fakes::FakeServer::Scheme::https};
  fakes::ForgejoAPICheck apiCheck{srv};
  testing::CommandHarness h;
};

}  // namespace brask::forgejo::citest
