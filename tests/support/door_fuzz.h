#pragma once
// A black-box fuzzer of the HTTP door: hostile and malformed requests sent
// over loopback to a running limpera process, with what came back tallied.
//
// Every request goes on a connection of its own. The client then waits for
// the replies it asked for or for the server to close: a connection that
// does neither within `perRequest` (longer than the server's own read
// time-out) is a hang. The client never half-closes: the HTTP library drops
// a half-closed connection without answering, which no browser does. Pipelined requests must be answered in order
// (or the connection closed early). Slow clients trickle bytes and
// event-stream clients drop their connections for the whole run.
//
// The server answers 503 to a connection past its cap on one client's
// connections. Such a reply is the cap working, not a fault, when the
// fuzzer may have held more than the cap at the time: the connections still
// open plus the event streams closed within `serverLag` (the server notices
// a stream whose client vanished within about a second). A 503 below that is
// a fault.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace limpera::testsupport {

struct DoorFuzzOptions {
  int port = 0;
  std::string token;
  std::uint64_t seed = 1;
  int requests = 500;          // requests tried in all, at most
  int workers = 4;             // connections in flight at once
  int slowClients = 4;         // connections trickling one byte at a time
  int vanishingStreams = 20;   // event-stream clients that connect and vanish
  std::chrono::seconds budget{60};        // the run stops sending after this
  std::chrono::seconds perRequest{15};    // no reply nor close by then = hang
  int perClientCap = 64;                  // the server's cap on one client's connections
  std::chrono::milliseconds serverLag{3000};
};

struct DoorFuzzResult {
  int tried = 0;             // requests sent (slow and stream clients included)
  int answered = 0;          // got at least one complete reply
  int closedUnanswered = 0;  // the server closed without a reply (allowed)
  int hangs = 0;             // neither reply nor close in time
  int status5xx = 0;         // 503s over the cap excluded
  int overCap = 0;           // 503s while the fuzzer may have held the cap's worth
  int outOfOrder = 0;        // pipelined replies not matching the requests' order
  std::map<int, int> statuses;         // every status seen, counted
  std::vector<std::string> findings;   // the first few offending inputs, escaped
};

// Runs until `requests` were tried or `budget` ran out. Never sends
// anything but to 127.0.0.1:port.
DoorFuzzResult RunDoorFuzz(const DoorFuzzOptions& options);

// One line: "tried N, answered N, closed N, hangs N, 5xx N, over the cap N,
// out of order N", then the statuses.
std::string Summary(const DoorFuzzResult& r);

}  // namespace limpera::testsupport
