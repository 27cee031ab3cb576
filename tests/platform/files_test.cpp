#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"

namespace {

TEST(DosWriteRead, PipeRoundTripAndEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  os2::ULONG n = 0;
  ASSERT_EQ(os2::DosWrite(fds[1], "hello", 5, &n), 0u);
  EXPECT_EQ(n, 5u);
  close(fds[1]);
  char buf[16];
  ASSERT_EQ(os2::DosRead(fds[0], buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "hello");
  ASSERT_EQ(os2::DosRead(fds[0], buf, sizeof buf, &n), 0u);
  EXPECT_EQ(n, 0u) << "end of file reads 0 bytes with success";
  close(fds[0]);
}

TEST(DosWriteRead, BadHandlesGiveInvalidHandle) {
  os2::ULONG n = 99;
  char buf[4];
  EXPECT_EQ(os2::DosWrite(987, "x", 1, &n), os2::ERROR_INVALID_HANDLE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(os2::DosRead(987, buf, 4, &n), os2::ERROR_INVALID_HANDLE);
}

TEST(DosWriteRead, WriteToClosedPipeIsBrokenPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  os2::ULONG n;
  EXPECT_EQ(os2::DosWrite(fds[1], "x", 1, &n), os2::ERROR_BROKEN_PIPE);
  close(fds[1]);
}

}  // namespace
