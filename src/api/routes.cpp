/*
 * Keeps the endpoints in one constant table and finds the entry for a request's method and path.
 * The table is passed to the lookup as a span, so the search itself depends on no particular set
 * of routes. An entry carries either a json or a raw function, and its user must see which one is
 * set before calling.
 */
#include "api/routes.h"

#include "api/activity.h"
#include "api/databases.h"
#include "api/external.h"
#include "api/measure.h"
#include "api/meta.h"
#include "api/reports.h"
#include "api/run.h"
#include "api/select.h"
#include "api/session.h"
#include "api/shutdown.h"
#include "api/update.h"
#include "api/events.h"

namespace limpera::api {
namespace {

// Designated initializers must follow the order of Route's fields: method, path, prefix, json,
// raw.
const Route kRoutes[] = {
    {.method = "GET", .path = "/api/events", .raw = EventStream},
    {.method = "GET", .path = "/api/meta", .json = ApiMeta},
    {.method = "POST", .path = "/api/shutdown", .json = ApiShutdown},
    {.method = "POST", .path = "/api/external/open", .json = ApiExternalOpen},
    {.method = "POST", .path = "/api/connect", .json = ApiConnect},
    {.method = "POST", .path = "/api/disconnect", .json = ApiDisconnect},
    {.method = "GET", .path = "/api/state", .raw = ApiState},
    {.method = "GET", .path = "/api/databases", .json = ApiDatabases},
    {.method = "POST", .path = "/api/select", .json = ApiSelect},
    {.method = "POST", .path = "/api/measure", .raw = ApiMeasure},
    {.method = "GET", .path = "/api/activity", .json = ApiActivity},
    {.method = "POST", .path = "/api/run", .raw = ApiRun},
    {.method = "POST", .path = "/api/cancel", .json = ApiCancel},
    {.method = "GET", .path = "/api/reports", .json = ApiReports},
    {.method = "GET", .path = "/api/reports/", .prefix = true, .json = ApiReport},
    {.method = "POST", .path = "/api/reports/delete", .json = ApiReportDelete},
    {.method = "POST", .path = "/api/analysis/save", .json = ApiAnalysisSave},
    {.method = "GET", .path = "/api/update/status", .json = ApiUpdateStatus},
    {.method = "POST", .path = "/api/update/apply", .json = ApiUpdateApply},
};

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

const Route* FindRoute(std::span<const Route> routes, std::string_view method, std::string_view path,
                       std::string_view& rest) {
  // Cleared first, so an exact match or a miss leaves no stale text with the caller.
  rest = {};
  for (const auto& r : routes)
    if (!r.prefix && r.method == method && r.path == path) return &r;
  // Table order decides between prefixes, not length. GET "/api/reports/delete" lands here with
  // rest "delete", because the exact entry is POST.
  for (const auto& r : routes) {
    if (r.prefix && r.method == method && path.starts_with(r.path)) {
      // A view into `path`, valid only as long as the caller's text.
      rest = path.substr(r.path.size());
      return &r;
    }
  }
  return nullptr;
}

}  // namespace limpera::api
