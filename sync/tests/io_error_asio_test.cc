// Socket errors reach the node's error values as the operating-system errors they are.
#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <cerrno>

#include "core/src/io_error.h"

namespace {

// Each case pairs an asio or system error code with the errno and kind it must keep. asio's named
// socket errors belong to the system category, so their raw value is the errno itself.
TEST(IoErrorFromAsio, SystemErrorsKeepTheirErrno) {
  struct Case {
    std::error_code ec;
    int errno_value;
    narvo::core::IoErrorKind kind;
  };
  const Case cases[] = {
      {asio::error::connection_refused, ECONNREFUSED, narvo::core::IoErrorKind::ConnectionRefused},
      {asio::error::address_in_use, EADDRINUSE, narvo::core::IoErrorKind::AddrInUse},
      {std::error_code(EPIPE, std::system_category()), EPIPE, narvo::core::IoErrorKind::BrokenPipe},
  };
  for (const auto& c : cases) {
    const auto e = narvo::core::IoError::from_error_code(c.ec);
    ASSERT_TRUE(e.raw_os_error().has_value()) << c.ec.message();
    EXPECT_EQ(*e.raw_os_error(), c.errno_value);
    EXPECT_EQ(e.kind(), c.kind) << e.debug();
  }
}

// asio's eof belongs to its misc category, not the system one, so no errno is kept and only the
// message text carries over.
TEST(IoErrorFromAsio, OtherCategoriesKeepTheirText) {
  const auto e = narvo::core::IoError::from_error_code(asio::error::eof);
  EXPECT_FALSE(e.raw_os_error().has_value());
  EXPECT_EQ(e.message(), std::error_code(asio::error::eof).message());
}

}  // namespace
