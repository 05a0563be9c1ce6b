// The API key of a cluster service that is not ours (Typesense, Sourcebot):
// an environment variable, else a single-token file in the user's brask
// configuration directory. Nothing here prints or logs a key.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace brask::cluster {

// The value of `envVar` when it is not empty; else, when $HOME is known, the
// content of $HOME/.config/brask/<fileName> with surrounding white space
// removed, when that is not empty. Otherwise the error `missing`; a missing
// or unreadable file is not reported by itself.
Result<std::string> resolveServiceKey(const Env& env, std::string_view envVar, std::string_view fileName,
                                      std::string_view missing);

}  // namespace brask::cluster
