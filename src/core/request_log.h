// BRASK_DEBUG=api: the requests a command makes, told on standard error.
#pragma once

#include <memory>

#include "core/http.h"

namespace brask::http {

// `inner` as newClient hands it out: when BRASK_DEBUG names "api" (its
// words are separated by commas), a client that writes each request to
// standard error as it completes, as one line: "api: METHOD URL STATUS
// DURATION", the URL redacted (redactUrl), or "error: CAUSE" in place of the
// status. With "body" among the words as well, the request's and the
// answer's bodies follow on lines of their own ("> " and "< "), each cut at
// 4 KiB. Headers are never shown, so neither are tokens in Authorization or
// key headers. Otherwise `inner` itself.
std::shared_ptr<Client> withRequestLog(std::shared_ptr<Client> inner);

}  // namespace brask::http
