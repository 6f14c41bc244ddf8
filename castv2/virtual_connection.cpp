/*
 * Builds the small JSON texts of the connection and heartbeat channels and hands each to the
 * connection's manager as a text message from kSenderId. The three senders share send_text, so the
 * status a caller gets is the one send_message returned; no reply is read here.
 */
#include "castv2/virtual_connection.h"

#include "core/json_writer.h"

namespace vm::castv2 {

namespace {

std::string connection_request(std::string_view type) {
  json::Writer w;
  w.begin_object().member("type", type).member("userAgent", kClientUserAgent).end_object();
  return w.take();
}

CastStatus send_text(CastConnection& c, std::string_view ns, std::string destination, std::string json) {
  return c.manager->send_message(ChannelMessage{std::string(ns), std::string(kSenderId), std::move(destination),
                                                MessagePayload::text(std::move(json))});
}

}  // namespace

std::string connect_request_json() { return connection_request("CONNECT"); }
std::string close_request_json() { return connection_request("CLOSE"); }

std::string ping_request_json() {
  json::Writer w;
  w.begin_object().member("type", "PING").end_object();
  return w.take();
}

// Has to precede requests to an application's transport id: a receiver does not serve a sender
// that has not connected to that destination. chromecast_load and chromecast_query_status call it
// right before their media requests.
CastStatus open_virtual_connection(CastConnection& c, const std::string& destination) {
  return send_text(c, kConnectionNamespace, destination, connect_request_json());
}

CastStatus close_virtual_connection(CastConnection& c) {
  return send_text(c, kConnectionNamespace, std::string(kReceiverId), close_request_json());
}

CastStatus send_ping(CastConnection& c) {
  return send_text(c, kHeartbeatNamespace, std::string(kReceiverId), ping_request_json());
}

}  // namespace vm::castv2
