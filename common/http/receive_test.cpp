#include "common/http/receive.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// An upgrade of Boost (or a switch to the io_uring back end) compiles the plain buffer
// instead of the draining one, silently: this is where that shows.
TEST(DrainingReads, AreCompiledInWhereTheSessionReads) {
  EXPECT_TRUE(http::detail::kDrainingReads)
      << "common/http/receive.hpp compiled the plain read buffer: port its operation to this Boost release's "
         "reactor (or remove it knowingly)";
  EXPECT_TRUE(http::detail::sessionReadsDrain()) << "session.cpp was compiled without the draining read";
}

#ifdef REGISTRY_DRAINING_READS
// The operation's one difference from Asio's: a read that leaves room in its buffer tells
// the reactor the socket is empty, so that the next read waits for readiness.
TEST(DrainingReads, ReportTheSocketExhaustedWhenTheyDidNotFillTheBuffer) {
  namespace ad = boost::asio::detail;
  using Op = ad::reactive_socket_recv_op_base<http::detail::DrainingBuffer>;
  struct Case {
    const char* name;
    std::string sent;  // what the peer sent before the read
    bool peerClosed;
    ad::reactor_op::status want;
    size_t wantBytes;
  };
  const Case cases[] = {
      {"less than the buffer", "abc", false, ad::reactor_op::done_and_exhausted, 3},
      {"exactly the buffer", std::string(16, 'x'), false, ad::reactor_op::done, 16},
      {"more than the buffer", std::string(40, 'x'), false, ad::reactor_op::done, 16},
      {"nothing yet", "", false, ad::reactor_op::not_done, 0},
      {"end of stream", "", true, ad::reactor_op::done_and_exhausted, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    }
    if (c.peerClosed) ::close(fds[1]);

    char buf[16];
    Op op(boost::system::error_code(), fds[0], ad::socket_ops::stream_oriented | ad::socket_ops::user_set_non_blocking,
          http::detail::DrainingBuffer(boost::asio::buffer(buf)), 0, nullptr);
    EXPECT_EQ(Op::do_perform(&op), c.want);
    if (c.want != ad::reactor_op::not_done) {
      EXPECT_EQ(op.bytes_transferred_, c.wantBytes);
    }
    if (c.peerClosed) {
      EXPECT_EQ(op.ec_, boost::asio::error::eof);
    }

    ::close(fds[0]);
    if (!c.peerClosed) ::close(fds[1]);
  }
}
#endif

}  // namespace
