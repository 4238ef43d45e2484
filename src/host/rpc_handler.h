// RpcHandler: the JSON-RPC 2.0 side of the wire protocol, independent of the transport.
//
// The socket server (socket_server.h) owns connections and framing; for every complete
// line it calls HandleLine and writes the returned line followed by "\n". The handler
// owns the objects: per connection it keeps one reference to every object handed to
// that connection; CloseConnection drops them all (an Enlace no longer held by anyone
// is released as the object model says). An object ID in a request names an object that
// connection holds; IDs held only by other connections are unknown to it. HandleLine
// answers every line, malformed ones included, with one response line.
//
// TCP connections are opened with hello_required: their first request must be
// `hello` with the right token; anything else gets an error and close_after is set.
// Until then no line longer than 4 KiB is parsed (it gets the same error), and the token
// is compared in time that does not depend on where it differs.
//
// Thread-safety: one thread; requests are handled one at a time over all connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

class RpcHandler {
 public:
  using ConnectionId = uint64_t;

  // token: the TCP token ("" when TCP is off).
  explicit RpcHandler(std::string token = "");
  ~RpcHandler();
  RpcHandler(const RpcHandler&) = delete;
  RpcHandler& operator=(const RpcHandler&) = delete;

  ConnectionId OpenConnection(bool hello_required);
  // Handles one request line (without its "\n") and returns the response line (without
  // "\n"). Sets close_after when the transport must close the connection after writing.
  std::string HandleLine(ConnectionId connection, std::string_view line, bool& close_after);
  void CloseConnection(ConnectionId connection);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv
