#pragma once
// A stream layer for the TLS stream under a WebSocket. Included only by the sources that build
// WebSocket streams on TLS (it needs Asio and Beast's teardown).
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace korvane {

// Beast writes a frame as two buffers (header, payload), and a TLS stream takes one buffer per
// write, so a tunnel message would leave as a tiny TLS record and a socket write for its header,
// then its payload. This layer joins the buffers of a write into one (up to a full TLS record and
// a frame header) so that a message of up to 16 KiB leaves in one socket write.
template <class Next>
class JoinedWrites {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit JoinedWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    std::size_t parts = 0;
    for (; it != end && parts < 2; ++it)
      if (asio::const_buffer(*it).size() > 0) ++parts;
    if (parts < 2) return next_.async_write_some(buffers, std::forward<Handler>(handler));
    // A write may take any prefix; one record's worth is what one TLS write can carry.
    joined_.resize(std::min(asio::buffer_size(buffers), kJoinedWrite));
    asio::buffer_copy(asio::buffer(joined_), buffers);
    return next_.async_write_some(asio::const_buffer(joined_.data(), joined_.size()),
                                  std::forward<Handler>(handler));
  }

 private:
  static constexpr std::size_t kJoinedWrite = 16384 + 14;  // a full record's payload + a header
  Next next_;
  std::vector<char> joined_;
};

// Ending a WebSocket connection is the layer below's business.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, JoinedWrites<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace korvane
