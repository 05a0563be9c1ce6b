// URLs read as Go's net/url reads them, for what the system takes from
// configuration written for Go programs (a tea login's URL). The escaping of
// path segments and query values for requests is in core/http.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brask::url {

// The host name of `rawURL` as Go's url.Parse followed by URL.Hostname gives
// it: port and IPv6 brackets removed, percent escapes decoded, "" for a URL
// without an authority (such as a bare "forgejo.example.org"). nullopt when
// url.Parse would fail.
std::optional<std::string> hostname(std::string_view rawURL);

}  // namespace brask::url
