#pragma once
// Turns what the web view sent through the custom scheme into the
// handler's request. Pure (GLib's URI parser only), so it is testable
// without a display.
#include <string>
#include <string_view>

#include "http/request.h"

namespace limpera::shell {

// `uri` is the full "limpera://host/path?query" address. The path is
// percent-decoded once (kept as sent when it holds a bad escape); the query
// is split into names and values, decoded, in order ("+" is a blank). The
// Host header is set to the address's host, whatever the headers said: the
// page cannot choose it, so the front door's host check sees where the
// request really went. The body keeps at most http::kMaxKeptBody bytes.
http::Request RequestFromScheme(std::string_view method, std::string_view uri, http::Headers headers,
                                std::string body);

}  // namespace limpera::shell
