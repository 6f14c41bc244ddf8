// Writing an HTTP/1.1 answer: the head with our own framing (no Content-Length on HEAD
// answers or lengths on 204/304, where Beast's prepare_payload would put them), then the
// body as bytes, a file range (sendfile where the pages are resident), or a stream,
// chunked when its length is unknown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http/message.h"

namespace vm::http {

struct ConnectionState;

// Writes the whole answer; false when the connection cannot be used any more. A write
// that makes no progress within the connection's write timeout fails it, except for a
// file body, which its reader paces. A stream of unknown length that waits for its next
// piece ends at once when the peer leaves.
boost::asio::awaitable<bool> write_response(ConnectionState& conn, Response& res, bool head_request, bool keep_alive,
                                            bool http10);

// A text answer that closes the connection (the refusals before a request is routed).
boost::asio::awaitable<void> write_simple(ConnectionState& conn, int status, std::string text);

}  // namespace vm::http
