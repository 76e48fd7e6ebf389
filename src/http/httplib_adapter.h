#pragma once
// Bridges cpp-httplib to the program's own Request/Response types, so the
// handler never sees cpp-httplib.
#include <functional>

#include <httplib.h>

#include "http/request.h"
#include "http/response.h"

namespace limpera::http {

using Handler = std::function<Response(const Request&)>;

// Routes every request of the common methods (GET, HEAD, POST, PUT, PATCH,
// DELETE, OPTIONS) on every path to `handler`. Also disables the server's
// byte-range replies (a Range header is ignored: 200 and the whole body) and
// response compression (replies carry exact Content-Length values and the
// event stream must not sit in a compressor's buffer), and keeps request
// bodies up to a few megabytes so the handler, not cpp-httplib, decides
// what is too big. The handler runs on the server's worker tasks,
// concurrently.
void Mount(httplib::Server& server, Handler handler);

// Converts one cpp-httplib request (exposed for tests of the conversion).
Request FromHttplib(const httplib::Request& req);

}  // namespace limpera::http
