// A Forgejo server for the provisioning tests, over HTTPS with the test CA:
// the account lookup by name, the admin user list (one page in name order,
// deaf to any search, as Forgejo's), creation and password change
// (administrator token),
// token creation authenticated with HTTP Basic as the user itself under its
// current password, and collaborator grants. It keeps its users, so a second
// run sees the accounts of the first. Every request is recorded by the
// underlying FakeServer; an exact route set on server() answers instead of
// the model (how a test makes one call fail). At the end of the test every
// request is checked against Forgejo's API definition.
//
//   fakes::FakeForgejoAdmin forge("admin-tok");
//   forge.addUser("claude-kdx-2");
//   ... run `forgejo provision --host forge.host() --admin-token admin-tok` ...
//   forge.password("claude-kdx-2");  // the password the run set
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "fakes/fake_server.h"
#include "fakes/forgejo_api.h"

namespace brask::fakes {

class FakeForgejoAdmin {
 public:
  explicit FakeForgejoAdmin(std::string adminToken);

  FakeServer& server() { return srv_; }
  // "127.0.0.1:PORT", the form of a --host value.
  std::string host() const;

  // An existing account with the given password.
  void addUser(const std::string& login, const std::string& password = "old-password");
  bool hasUser(const std::string& login) const;
  // The account's current password; nullopt for an unknown user.
  std::optional<std::string> password(const std::string& login) const;
  // Tokens minted so far for the user, in order (their sha1 values are
  // "sha1-<login>-<n>", n counting from 1 over the whole server).
  std::vector<std::string> tokens(const std::string& login) const;
  // (owner, repo, user) grants, each once.
  std::set<std::tuple<std::string, std::string, std::string>> collaborators() const;

 private:
  FakeAnswer answer(const FakeRequest& r);

  std::string adminToken_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> passwords_;
  std::map<std::string, std::vector<std::string>> tokens_;
  std::set<std::tuple<std::string, std::string, std::string>> collaborators_;
  int minted_ = 0;
  FakeServer srv_{FakeServer::Scheme::https};  // after the model: its handler uses it
  ForgejoAPICheck apiCheck_{srv_};             // every request, at the end of the test
};

// Standard Base64 with padding, for Basic credentials.
std::string base64(std::string_view data);

}  // namespace brask::fakes
