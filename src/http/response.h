#pragma once
// A reply as the program's handler produces it: whole (status, headers,
// body) or streamed piece by piece (the event stream).
#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace limpera::http {

// Where a streamed reply writes its body. Used from the request's own task
// only.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends the bytes as one piece. False when the client is gone or the
  // write failed; the stream should end then.
  virtual bool Write(std::string_view bytes) = 0;
  // Pushes what was written to the client. False on failure.
  virtual bool Flush() = 0;
  // True once the client is known to have left (closed or reset its end)
  // or a write failed, found out without sending it anything. False when
  // this writer cannot tell; a gone client then shows at the next write.
  virtual bool ClientGone() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the reply is streamed: the status and headers are sent, then
  // this runs on the request's task and writes the body; the connection is
  // closed when it returns. `body` is ignored. It must not throw (the
  // transport catches and ends the stream if it does).
  std::function<void(StreamWriter&)> stream;
};

}  // namespace limpera::http
