// The dispatcher's HTTP answers: plain-text errors with a line feed, empty
// 200s, and compact JSON with a line feed.
#pragma once

#include <string>
#include <string_view>

#include "core/http.h"
#include "core/json.h"

namespace brask::dispatcher {

inline http::ServerResponse errorAnswer(int status, std::string_view msg) {
  http::ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(msg) + "\n";
  return r;
}

inline http::ServerResponse emptyAnswer() { return http::ServerResponse{}; }

inline http::ServerResponse jsonAnswer(const json::Value& v) {
  http::ServerResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::write(v) + "\n";
  return r;
}

}  // namespace brask::dispatcher
