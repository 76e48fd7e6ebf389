#include "shell/gtk/scheme_request.h"

#include <glib.h>

#include <memory>

#include "http/path.h"

namespace limpera::shell {
namespace {

struct UriDeleter {
  void operator()(GUri* u) const { g_uri_unref(u); }
};

void parseQuery(const char* query, http::Query& out) {
  if (!query || !*query) return;
  GUriParamsIter iter;
  g_uri_params_iter_init(&iter, query, -1, "&", G_URI_PARAMS_WWW_FORM);
  char* name = nullptr;
  char* value = nullptr;
  GError* error = nullptr;
  // A malformed pair (bad escape) ends the list, as it would for a
  // server that gave up at that point; what came before is kept.
  while (g_uri_params_iter_next(&iter, &name, &value, &error)) {
    out.emplace(name ? name : "", value ? value : "");
    g_free(name);
    g_free(value);
  }
  if (error) g_error_free(error);
}

}  // namespace

http::Request RequestFromScheme(std::string_view method, std::string_view uri, http::Headers headers,
                                std::string body) {
  http::Request req;
  // Only this process's own web view reaches the custom scheme.
  req.privateChannel = true;
  req.method = method.empty() ? "GET" : std::string(method);
  req.headers = std::move(headers);
  req.headers.erase("Host");
  if (body.size() > http::kMaxKeptBody) body.resize(http::kMaxKeptBody);
  req.body = std::move(body);

  const std::string text(uri);
  std::unique_ptr<GUri, UriDeleter> parsed(
      g_uri_parse(text.c_str(), GUriFlags(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_PARSE_RELAXED), nullptr));
  if (!parsed) {
    // Not an address at all: the handler answers an empty path with 404.
    req.headers.emplace("Host", "");
    return req;
  }
  const char* host = g_uri_get_host(parsed.get());
  std::string hostHeader = host ? host : "";
  if (const int port = g_uri_get_port(parsed.get()); port > 0) hostHeader += ":" + std::to_string(port);
  req.headers.emplace("Host", hostHeader);

  const std::string rawPath = g_uri_get_path(parsed.get());
  auto decoded = http::UnescapePathSegment(rawPath);
  req.path = decoded ? *decoded : rawPath;
  if (req.path.empty()) req.path = "/";
  parseQuery(g_uri_get_query(parsed.get()), req.query);
  return req;
}

}  // namespace limpera::shell
