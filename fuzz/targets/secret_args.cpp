// The secret commands' argument rules and the manifest they feed kubectl.
// Input: the "namespace/name" argument, then keys and values in turns,
// separated by NUL bytes. An accepted target reads back from the manifest
// as exactly the fixed fields, its name and namespace and one entry per key
// whose value is the given text, and none of the texts is taken by a YAML
// reader for a number, boolean or null (kubectl's reader types plain
// scalars as YAML 1.1 does, so a key "y" would arrive as "true").
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>

#include "cluster/secret.h"
#include "core/text.h"
#include "fuzz.h"

namespace {

using brask::fuzz::asText;
namespace cluster = brask::cluster;

// Plain scalars that YAML 1.1 resolves to something other than a string.
bool typedPlainScalar(const std::string& s) {
  static const RE2 typed(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|~|null|Null|NULL"
      "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*([eE][-+]?[0-9]+)"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return RE2::FullMatch(s, typed);
}

// The scalar's text, once it is sure a YAML reader takes it as that text.
std::string text(const YAML::Node& n) {
  FUZZ_CHECK(n.IsScalar());
  FUZZ_CHECK(n.Tag() == "!" || !typedPlainScalar(n.Scalar()), n.Scalar());
  return n.Scalar();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = brask::fuzz::splitInput(asText(data, size), 1);
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  for (std::size_t i = 1; i < parts.size(); i += 2) {
    keys.emplace_back(parts[i]);
    values[keys.back()] = i + 1 < parts.size() ? std::string(parts[i + 1]) : "";
  }
  auto target = cluster::checkSecretTarget(parts[0], keys);
  if (!target) return 0;
  FUZZ_CHECK(target->ns.starts_with("experimental-") && !target->name.empty());

  const std::string manifest = cluster::buildSecretManifest(target->ns, target->name, values);
  YAML::Node doc = YAML::Load(manifest);
  std::set<std::string> top, meta;
  std::map<std::string, std::string> read;
  for (const auto& kv : doc) top.insert(text(kv.first));
  for (const auto& kv : doc["metadata"]) meta.insert(text(kv.first));
  for (const auto& kv : doc["stringData"]) read[text(kv.first)] = text(kv.second);
  FUZZ_CHECK((top == std::set<std::string>{"apiVersion", "kind", "metadata", "type", "stringData"}), manifest);
  FUZZ_CHECK((meta == std::set<std::string>{"name", "namespace"}), manifest);
  FUZZ_CHECK(text(doc["metadata"]["name"]) == target->name, manifest);
  FUZZ_CHECK(text(doc["metadata"]["namespace"]) == target->ns, manifest);
  FUZZ_CHECK(read.size() == values.size(), manifest);
  for (const auto& [key, value] : values) FUZZ_CHECK(read[key] == brask::text::toValidUTF8(value), manifest);
  return 0;
}
