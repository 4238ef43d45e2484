// RpcHandler: the JSON-RPC 2.0 side of the wire protocol, independent of the transport.
//
// The socket server (socket_server.h) owns connections and framing; for every complete
// line it calls HandleLine and writes the returned line followed by "\n". The handler
// owns the objects: per connection it keeps one reference to every object handed to
// that connection; CloseConnection drops them all (an Enlace no longer held by anyone
// is released as the object model says). An object ID in a request names an object that
// connection holds; IDs held only by other connections are unknown to it.
//
// Lines: a line is one request object or a batch (an array of them). HandleLine returns
// the answer line, or "" when the line gets none: a request without "id" is a
// notification, run and never answered (its errors included, and the objects its result
// names are not handed out, since nobody learns their IDs); a batch is answered by one
// array of the answers of its requests, in order, and by no line at all when it held only
// notifications. A line that is not JSON, not a request, or an empty batch is answered
// with an error (id null). A batch holds at most kMaxBatchRequests requests (more: an
// error, none run). Replies are bounded: one answer, or the answers of one batch
// together, stay within kMaxReplyBytes; a result that would pass what is left is replaced
// by the error -32000 number 7, and none of its objects is handed out.
//
// Common requests (an `invoke` with plain arguments) are read by a hand-written reader
// (fast_invoke.h) without a JSON tree; the answer is the same as the general reader's.
//
// TCP connections are opened with hello_required: their first request must be
// `hello` with the right token; anything else gets an error and close_after is set.
// Until then no line longer than 4 KiB is parsed (it gets the same error), and the token
// is compared in time that does not depend on where it differs. A batch greets when its
// first request is a good hello; otherwise the line is refused as a whole.
//
// Thread-safety: one thread; requests are handled one at a time over all connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

inline constexpr size_t kMaxBatchRequests = 65536;

class RpcHandler {
 public:
  using ConnectionId = uint64_t;
  // Called after each request: its method, the member for `invoke` (as the client spelled
  // it, UTF-8; "" otherwise) and the time it took. Never given arguments.
  using RequestLog = std::function<void(std::string_view method, std::string_view member,
                                        std::chrono::microseconds elapsed)>;

  // token: the TCP token ("" when TCP is off).
  explicit RpcHandler(std::string token = "");
  ~RpcHandler();
  RpcHandler(const RpcHandler&) = delete;
  RpcHandler& operator=(const RpcHandler&) = delete;

  ConnectionId OpenConnection(bool hello_required);
  // Handles one request line (without its "\n") and returns the response line (without
  // "\n"), "" for none. Sets close_after when the transport must close the connection
  // after writing.
  std::string HandleLine(ConnectionId connection, std::string_view line, bool& close_after);
  void CloseConnection(ConnectionId connection);
  void SetRequestLog(RequestLog log);
  // For tests: read every line the general way (the answers must not change).
  void SetFastPathForTesting(bool enabled);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
