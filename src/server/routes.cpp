/*
 * Maps the method and path of a request to its handler through one constant table. Routes hands
 * out that table, and FindRoute searches whichever span it is given, so the two are independent of
 * each other. Exact paths are tried before prefixes, and the text behind a matched prefix goes
 * back to the caller.
 */
#include "server/routes.h"

#include "server/api_activity.h"
#include "server/api_databases.h"
#include "server/api_external.h"
#include "server/api_meta.h"
#include "server/api_reports.h"
#include "server/api_run.h"
#include "server/api_select.h"
#include "server/api_session.h"
#include "server/api_shutdown.h"
#include "server/api_update.h"
#include "server/events.h"

namespace limpera::server {
namespace {

// An entry sets either `raw` or `json`. The prefix entry ends in a slash, so "/api/reports" itself
// still reaches the list.
const Route kRoutes[] = {
    {.method = "GET", .path = "/api/events", .raw = eventStream},
    {.method = "GET", .path = "/api/meta", .json = apiMeta},
    {.method = "POST", .path = "/api/shutdown", .json = apiShutdown},
    {.method = "POST", .path = "/api/external/open", .json = apiExternalOpen},
    {.method = "POST", .path = "/api/connect", .json = apiConnect},
    {.method = "POST", .path = "/api/disconnect", .json = apiDisconnect},
    {.method = "GET", .path = "/api/state", .raw = apiState},
    {.method = "GET", .path = "/api/databases", .json = apiDatabases},
    {.method = "POST", .path = "/api/select", .json = apiSelect},
    {.method = "GET", .path = "/api/activity", .json = apiActivity},
    {.method = "POST", .path = "/api/run", .json = apiRun},
    {.method = "POST", .path = "/api/cancel", .json = apiCancel},
    {.method = "GET", .path = "/api/reports", .json = apiReports},
    {.method = "GET", .path = "/api/reports/", .prefix = true, .json = apiReport},
    {.method = "POST", .path = "/api/reports/delete", .json = apiReportDelete},
    {.method = "POST", .path = "/api/analysis/save", .json = apiAnalysisSave},
    {.method = "GET", .path = "/api/update/status", .json = apiUpdateStatus},
    {.method = "POST", .path = "/api/update/apply", .json = apiUpdateApply},
};

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

// `rest` is a view into the text of `path` and is valid only as long as that text is.
const Route* FindRoute(std::span<const Route> routes, std::string_view method, std::string_view path,
                       std::string_view& rest) {
  rest = {};
  // A full pass over exact entries comes first, so they win over prefixes wherever they stand in
  // the table.
  for (const auto& r : routes)
    if (!r.prefix && r.method == method && r.path == path) return &r;
  for (const auto& r : routes) {
    // GET "/api/reports/abc" leaves "abc" in `rest`; GET "/api/reports/" matches too and leaves it
    // empty.
    if (r.prefix && r.method == method && path.starts_with(r.path)) {
      rest = path.substr(r.path.size());
      return &r;
    }
  }
  // A known path asked for with another method ends here as well.
  return nullptr;
}

}  // namespace limpera::server
