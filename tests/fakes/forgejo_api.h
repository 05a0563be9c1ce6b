// Forgejo's published API definition as the tests hold it
// (tests/forgejo-api/operations.tsv, made from the @llamaduck/forgejo-ts
// package by tests/forgejo-api/extract.mjs), and the check that what a fake
// Forgejo received is in it: every request's path, query keys and body
// members. A request the definition does not have is one the real server
// ignores or refuses, however the fake answered it.
//
//   FakeServer forge{FakeServer::Scheme::https};
//   ForgejoAPICheck check{forge};   // declared after the server it checks
//   ... the test ...                // at the end, one failure per unknown request
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.h"

namespace brask::fakes {

struct ForgejoOperation {
  std::string method;
  std::vector<std::string> path;  // segments of the template, "{name}" for a parameter
  std::set<std::string> query;
  bool takesBody = false;
  std::optional<std::set<std::string>> bodyMembers;  // nullopt: any body
  std::string templateText;                          // "/repos/{owner}/{repo}/pulls"
};

class ForgejoAPI {
 public:
  // Reads the table; lines starting with "#" are comments. Throws
  // std::runtime_error on a malformed line.
  static ForgejoAPI parse(std::string_view table);
  // The definition in the source tree, read once.
  static const ForgejoAPI& published();

  // What of the request the definition does not have, one text each: the
  // path (under /api/v1/) and method, a query key, a body member. Empty when
  // it is all there. Of the operations whose template fits the path, the one
  // with the most fixed segments is taken; a parameter takes any one
  // segment, and a last "{filepath}" the rest of the path. Values are not
  // looked at.
  std::vector<std::string> unknown(const FakeRequest& r) const;

  std::size_t size() const { return ops_.size(); }

 private:
  std::vector<ForgejoOperation> ops_;
};

// One test failure for every request `srv` recorded that the published
// definition does not have.
void expectKnownToForgejo(const FakeServer& srv);

// Runs expectKnownToForgejo on `srv` when it goes out of scope.
struct ForgejoAPICheck {
  const FakeServer& srv;
  ~ForgejoAPICheck() { expectKnownToForgejo(srv); }
};

}  // namespace brask::fakes
