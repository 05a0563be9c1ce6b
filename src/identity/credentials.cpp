#include "identity/credentials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/path.h"
#include "core/url.h"
#include "identity/slot.h"

namespace brask::identity {

namespace {

// Saves read, merge and rewrite the whole file; two saves interleaving would
// drop one of them.
std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}

// A whole file. Open and read failures are told apart: the store returns an
// open error as it is but reports a read error (a directory, say) as a
// decoding failure, the way a streaming decoder meets it.
struct FileContent {
  enum class State { ok, missing, openFailed, readFailed } state = State::ok;
  std::string data;
  Error error;
};

FileContent readWhole(const std::string& p) {
  FileContent result;
  // Non-blocking, so that a FIFO at the path cannot hold a service's start.
  auto fd = fs::openForReading(p, {.nonBlocking = true});
  if (!fd) {
    result.state = fd.error().is(ErrorKind::not_found) ? FileContent::State::missing : FileContent::State::openFailed;
    result.error = std::move(fd.error());
    return result;
  }
  auto data = fs::readAll(std::move(*fd), p);
  if (!data) {
    result.state = FileContent::State::readFailed;
    result.error = std::move(data.error());
    return result;
  }
  result.data = std::move(*data);
  return result;
}

// Type errors read as Go's encoding/json words them, with the store's type
// names, so the messages stay those users and scripts already know.
constexpr std::string_view kEntryType = "main.slotCredentials";
constexpr std::string_view kStoreType = "map[string]main.slotCredentials";

std::string_view jsonKind(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

Error typeError(const nlohmann::json& v, std::string_view goType) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", jsonKind(v), goType));
}

// Decodes the first JSON value of `text` the way json.Decoder.Decode fills a
// map[string]slotCredentials: null anywhere leaves the zero value, unknown
// members are skipped, and a member of the wrong type is an error.
Result<CredentialMap> decodeStore(std::string_view text) {
  auto parsed = json::parseStream(text);
  if (!parsed) return fail(parsed.error().message());
  const nlohmann::json& root = *parsed;
  CredentialMap store;
  if (root.is_null()) return store;
  if (!root.is_object()) return fail(typeError(root, kStoreType));
  static const std::pair<std::string_view, std::string slotCredentials::*> kFields[] = {
      {"forgejo_token", &slotCredentials::forgejo_token},
      {"forgejo_username", &slotCredentials::forgejo_username},
      {"matrix_token", &slotCredentials::matrix_token},
      {"matrix_mxid", &slotCredentials::matrix_mxid},
  };
  for (const auto& [slot, value] : root.items()) {
    slotCredentials& entry = store[slot];
    if (value.is_null()) continue;
    if (!value.is_object()) return fail(typeError(value, kEntryType));
    for (const auto& [key, field] : kFields) {
      auto it = value.find(std::string(key));
      if (it == value.end() || it->is_null()) continue;
      if (!it->is_string())
        return fail(fmt::format("json: cannot unmarshal {} into Go struct field slotCredentials.{} of type string",
                                jsonKind(*it), key));
      entry.*field = it->get<std::string>();
    }
  }
  return store;
}

std::string encodeStore(const CredentialMap& store) {
  json::Value root = json::Value::object();
  for (const auto& [slot, c] : store) {
    json::Value entry = json::Value::object();
    if (!c.forgejo_token.empty()) entry["forgejo_token"] = c.forgejo_token;
    if (!c.forgejo_username.empty()) entry["forgejo_username"] = c.forgejo_username;
    if (!c.matrix_token.empty()) entry["matrix_token"] = c.matrix_token;
    if (!c.matrix_mxid.empty()) entry["matrix_mxid"] = c.matrix_mxid;
    root[slot] = std::move(entry);
  }
  return json::write(root, 2) + "\n";
}

// --- tea configuration -------------------------------------------------

struct teaLogin {
  std::string url;
  std::string token;
};

// Thrown only inside readTeaLogins, for the shapes the tea file's own
// decoder would refuse.
struct TeaShapeError {};

void checkUniqueKeys(const YAML::Node& map) {
  std::set<std::string> seen;
  for (const auto& kv : map) {
    if (!kv.first.IsScalar()) continue;
    if (!seen.insert(kv.first.Scalar()).second) throw TeaShapeError{};
  }
}

// A scalar as text (numbers and booleans keep their spelling), "" for null.
std::string scalarText(const std::optional<YAML::Node>& n) {
  if (!n || n->IsNull()) return "";
  if (!n->IsScalar()) throw TeaShapeError{};
  return n->Scalar();
}

std::optional<YAML::Node> member(const YAML::Node& map, std::string_view key) {
  for (const auto& kv : map)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  return std::nullopt;
}

// The logins of one tea file, or nullopt when the file is not YAML of the
// expected shape (it is then skipped whole).
std::optional<std::vector<teaLogin>> readTeaLogins(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    std::vector<teaLogin> logins;
    if (!root.IsDefined() || root.IsNull()) return logins;
    if (!root.IsMap()) return std::nullopt;
    checkUniqueKeys(root);
    std::optional<YAML::Node> list = member(root, "logins");
    if (!list || list->IsNull()) return logins;
    if (!list->IsSequence()) return std::nullopt;
    for (const auto& item : *list) {
      teaLogin login;
      if (!item.IsNull()) {
        if (!item.IsMap()) return std::nullopt;
        checkUniqueKeys(item);
        login.url = scalarText(member(item, "url"));
        login.token = scalarText(member(item, "token"));
      }
      logins.push_back(std::move(login));
    }
    return logins;
  } catch (const TeaShapeError&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The token of the current slot's entry, "" when there is no slot, no store
// or no entry: callers fall through to their next source.
std::string slotStoreToken(const Context& ctx, std::string slotCredentials::*field) {
  auto info = currentSlotInfo(ctx);
  if (!info || info->name.empty()) return "";
  auto store = loadAllCredentials(ctx.env);
  if (!store) return "";
  auto it = store->find(info->name);
  if (it == store->end()) return "";
  return it->second.*field;
}

}  // namespace

std::string credentialsPath(const Env& env) {
  if (std::string p = env.get("BRASK_CREDENTIALS_PATH"); !p.empty()) return p;
  auto home = homeDir(env);
  if (!home) return path::join({".config", "brask", "credentials.json"});
  return path::join({*home, ".config", "brask", "credentials.json"});
}

Result<CredentialMap> loadAllCredentials(const Env& env) {
  const std::string p = credentialsPath(env);
  FileContent file = readWhole(p);
  switch (file.state) {
    case FileContent::State::missing: return CredentialMap{};
    case FileContent::State::openFailed: return fail(std::move(file.error));
    case FileContent::State::readFailed: return fail(fmt::format("parsing {}", p), std::move(file.error));
    case FileContent::State::ok: break;
  }
  return wrap(decodeStore(file.data), fmt::format("parsing {}", p));
}

Result<std::string> saveSlotCredentials(const Env& env, std::string_view slot, std::string_view forgejoToken,
                                        std::string_view forgejoUsername, std::string_view matrixToken,
                                        std::string_view matrixMXID) {
  std::lock_guard<std::mutex> lock(storeMutex());
  // A file holding only null loads as an empty map, so the save simply
  // starts a fresh store there.
  BRASK_TRY_ASSIGN(CredentialMap store, loadAllCredentials(env));
  slotCredentials& entry = store[std::string(slot)];
  if (!forgejoToken.empty()) entry.forgejo_token = forgejoToken;
  if (!forgejoUsername.empty()) entry.forgejo_username = forgejoUsername;
  if (!matrixToken.empty()) entry.matrix_token = matrixToken;
  if (!matrixMXID.empty()) entry.matrix_mxid = matrixMXID;

  const std::string p = credentialsPath(env);
  BRASK_TRY(fs::mkdirAll(path::dir(p), 0700));
  // The new tokens must not land where others can read them: a store that
  // is open to them is closed first, and the caller tells the user.
  std::string notice;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 066) != 0) {
    if (::chmod(p.c_str(), 0600) != 0) return fail(Error::fromErrno("chmod", p, errno));
    notice =
        fmt::format("warning: credential store {} could be read or written by others (mode {:04o}); tightened to 0600",
                    p, st.st_mode & 07777);
  }
  // Replaced whole, never truncated in place: the store holds every slot's
  // tokens, and a crash, a full disk or a reader in the middle of a rewrite
  // must not find it empty or cut short.
  BRASK_TRY(fs::replaceFile(p, encodeStore(store), 0600));
  return notice;
}

std::string tokenFromTeaConfig(const Env& env, std::string_view host) {
  auto home = homeDir(env);
  if (!home) return "";
  const std::string files[] = {
      path::join({*home, ".config", "tea", "config.yml"}),
      path::join({*home, "Library", "Application Support", "tea", "config.yml"}),
  };
  for (const std::string& file : files) {
    FileContent content = readWhole(file);
    if (content.state != FileContent::State::ok) continue;
    auto logins = readTeaLogins(content.data);
    if (!logins) continue;
    for (const teaLogin& login : *logins) {
      auto loginHost = url::hostname(login.url);
      if (loginHost && *loginHost == host) return login.token;
    }
  }
  return "";
}

Result<std::string> resolveToken(const Context& ctx, std::string_view host) {
  if (std::string t = ctx.env.get("FORGEJO_TOKEN"); !t.empty()) return t;
  if (std::string t = tokenFromTeaConfig(ctx.env, host); !t.empty()) return t;
  return fail("no token found; set FORGEJO_TOKEN or configure tea");
}

Result<std::string> resolveForgejoToken(const Context& ctx, std::string_view host) {
  if (std::string t = ctx.env.get("FORGEJO_TOKEN"); !t.empty()) return t;
  if (std::string t = slotStoreToken(ctx, &slotCredentials::forgejo_token); !t.empty()) return t;
  if (std::string t = tokenFromTeaConfig(ctx.env, host); !t.empty()) return t;
  return fail(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'brask forgejo provision --save', or "
      "configure tea");
}

Result<std::string> resolveMatrixToken(const Context& ctx) {
  if (std::string t = ctx.env.get("MATRIX_TOKEN"); !t.empty()) return t;
  if (std::string t = slotStoreToken(ctx, &slotCredentials::matrix_token); !t.empty()) return t;
  if (std::string t = ctx.env.get("MATRIX_BOT_TOKEN"); !t.empty()) return t;
  return fail(
      "no Matrix token found; set MATRIX_TOKEN, run 'brask matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

}  // namespace brask::identity
