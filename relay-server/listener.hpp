#pragma once
// The listening socket: accepts connections and hands each to a new session. Internal to the
// relay; only Asio's TCP header.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace korvane::relay {

class ServerCore;

// "127.0.0.1:443", "[::1]:443".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Opens, binds and listens on the address in the options. Throws std::runtime_error
  // ("cannot listen on 0.0.0.0:443: Permission denied").
  explicit Listener(ServerCore& core);

  boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

  // Starts the accept loop; stop() closes the socket. Both from any thread.
  void start();
  void stop();

 private:
  void accept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void configure(boost::asio::ip::tcp::socket& socket);

  ServerCore& core_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  boost::asio::ip::tcp::endpoint endpoint_;
  std::chrono::steady_clock::time_point lastFullWarning_{};
};

}  // namespace korvane::relay
