#pragma once
// One accepted connection, from the TLS handshake to its end. Internal to the relay; Beast stays
// in session.cpp.
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace korvane::relay {

class ServerCore;
class Session;

// Takes over an accepted socket and serves it: TLS (unless plain), the HTTP request (/healthz
// or a link upgrade), then the link's role until it ends. Returns at once.
void startSession(ServerCore& core, boost::asio::ip::tcp::socket socket);

// Closes the session's connection at once, from any thread (shutdown).
void closeSession(const std::shared_ptr<Session>& session);

}  // namespace korvane::relay
