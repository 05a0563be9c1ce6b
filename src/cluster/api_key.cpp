/*
 * Takes the first usable key, the environment before the file; an unreadable or blank file falls
 * through like an absent one, so the single error is the one at the end.
 */
#include "cluster/api_key.h"

#include "core/fs.h"
#include "core/text.h"

namespace brask::cluster {

Result<std::string> resolveServiceKey(const Env& env, std::string_view envVar, std::string_view fileName,
                                      std::string_view missing) {
  if (std::string key = env.get(envVar); !key.empty()) return key;
  if (auto home = homeDir(env)) {
    auto data = fs::readFile(*home + "/.config/brask/" + std::string(fileName));
    if (data) {
      if (std::string key = text::trimSpace(*data); !key.empty()) return key;
    }
  }
  return fail(std::string(missing));
}

}  // namespace brask::cluster
