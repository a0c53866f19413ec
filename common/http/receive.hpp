// Reads that tell the reactor when they emptied the socket (internal to common/http).
//
// Asio's reactor retries a read at once unless the last one reported the socket
// exhausted, and its own reads report that only at end of stream; so after each answer
// the next request's read was tried before the client could have sent it, and failed (one
// wasted system call per keep-alive request, the most frequent call of all after send and
// receive). A read that fills less than its buffer drained the socket: the next read
// waits for the readiness event the arrival of more bytes brings (the descriptor is
// edge-triggered).
//
// The operation below is Asio's own for one buffer with that one difference. It is
// written against this Asio release's reactor and used only with it: any other Boost
// release (or the io_uring back end) compiles the plain buffer instead, which is correct
// but pays that system call again. kDrainingReads says which one was compiled, and
// receive_test fails when it is the plain one, so that an upgrade cannot switch this off
// unnoticed: port the operation to the new reactor, or delete this file on purpose.
//
// A session reads through ReadRoom (see session.cpp); nothing else includes this file.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>  // which the operation's header uses without including it
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/version.hpp>

#if BOOST_VERSION == 108100 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define REGISTRY_DRAINING_READS 1

namespace http::detail {
struct DrainingBuffer : boost::asio::mutable_buffer {
  explicit DrainingBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};
}  // namespace http::detail

namespace boost::asio::detail {
template <>
class reactive_socket_recv_op_base<http::detail::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const http::detail::DrainingBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_)) {
      return not_done;
    }
    if (stream && o->bytes_transferred_ < o->buffer_.size()) return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  http::detail::DrainingBuffer buffer_;
  socket_base::message_flags flags_;
};
}  // namespace boost::asio::detail
#endif

namespace http::detail {

#ifdef REGISTRY_DRAINING_READS
inline constexpr bool kDrainingReads = true;
using ReadRoom = DrainingBuffer;
#else
inline constexpr bool kDrainingReads = false;
using ReadRoom = boost::asio::mutable_buffer;
#endif

// What the translation unit that issues the session's reads compiled (kDrainingReads as
// session.cpp saw it, with common/http's own compile definitions).
bool sessionReadsDrain();

}  // namespace http::detail
