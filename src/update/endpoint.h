#pragma once
// Where the update manifest is asked for, and how the answer is trusted.
#include <chrono>
#include <string>

namespace limpera::update {

struct Endpoint {
  // The manifest's HTTPS address; empty when this build has none.
  std::string url{};
  // A file of trusted certificate authorities; empty: the system's store.
  std::string caFile{};
  // Overall limit of the manifest request (connection, redirects, body).
  std::chrono::seconds manifestTimeout{10};
  // Overall limit of one installer download.
  std::chrono::seconds downloadTimeout{120};
};

// The build's endpoint (the LIMPERA_UPDATE_URL build setting) and the
// system's trust store. Builds with tests honour LIMPERA_TEST_UPDATE_URL and
// LIMPERA_TEST_UPDATE_CA from the environment instead, when set.
Endpoint ConfiguredEndpoint();

}  // namespace limpera::update
