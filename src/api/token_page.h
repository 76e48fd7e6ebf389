#pragma once
// The page given instead of the program's page to a request that did not
// show the access token: it tells the user where the right address is.
#include "http/response.h"

namespace limpera::api {

// 401, a small self-contained HTML page (no script, no style) under the
// same page policy as the program's page.
http::Response TokenNeededPage();

}  // namespace limpera::api
