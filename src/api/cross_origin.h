#pragma once
// Whether a browser sent a request on behalf of a page of another origin.
// The access token already keeps strangers out; this keeps a page elsewhere
// from driving the API even if the token leaked to it.
#include "http/request.h"

namespace limpera::api {

// True when "Sec-Fetch-Site" is present and is neither "same-origin" nor
// "none" (the user's own navigation), or when "Origin" is present and does
// not name the origin the request was sent to: scheme "http" and the same
// host and port as the Host header, case aside, port 80 implied when
// absent. "Origin: null" (sandboxed frames, files, data addresses) is
// another origin. A request with neither header (a program, not a browser
// page) and a request on the private channel (only the program's own page
// reaches it) are not judged here.
bool FromAnotherOrigin(const http::Request& req);

}  // namespace limpera::api
