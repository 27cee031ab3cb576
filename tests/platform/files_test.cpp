/*
 * Runs DosWrite and DosRead on real descriptors, from pipes and /dev/null, and checks both the
 * return code and the byte count. The count is as much part of the contract as the code: a failed
 * call must set it to 0, so several tests preset it to 99 to expose a call that leaves it alone.
 */
#include <fcntl.h>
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
  // With the write end still open, the second read below would block instead of seeing the end of
  // the file.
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

// A handle that is not open is 6 whatever the count, 0 included; one that is
// open without the access asked for is 5. Neither may pass as success.
TEST(DosWriteRead, HandleAndAccessChecksForEveryCount) {
  // /dev/null reads 0 bytes and accepts whatever is written, so a permitted read expects n to be 0
  // and a permitted write expects n to be cb.
  int rdonly = open("/dev/null", O_RDONLY), wronly = open("/dev/null", O_WRONLY);
  // Duplicated after the two opens and then closed, so this number was valid a moment ago and
  // neither of them can have taken it.
  int closed = dup(2);
  ASSERT_GE(rdonly, 0);
  ASSERT_GE(wronly, 0);
  close(closed);
  struct { const char* what; os2::HFILE h; os2::APIRET read, write; } cases[] = {
      {"closed", os2::HFILE(closed), os2::ERROR_INVALID_HANDLE, os2::ERROR_INVALID_HANDLE},
      {"never opened", 987, os2::ERROR_INVALID_HANDLE, os2::ERROR_INVALID_HANDLE},
      {"all ones", 0xFFFFFFFFu, os2::ERROR_INVALID_HANDLE, os2::ERROR_INVALID_HANDLE},
      {"read-only", os2::HFILE(rdonly), os2::NO_ERROR, os2::ERROR_ACCESS_DENIED},
      {"write-only", os2::HFILE(wronly), os2::ERROR_ACCESS_DENIED, os2::NO_ERROR},
  };
  char buf[4] = "abc";
  for (auto c : cases) {
    for (os2::ULONG cb : {0u, 3u}) {
      os2::ULONG n = 99;
      EXPECT_EQ(os2::DosRead(c.h, buf, cb, &n), c.read) << c.what << " read " << cb;
      EXPECT_EQ(n, 0u) << c.what << " read " << cb;
      n = 99;
      EXPECT_EQ(os2::DosWrite(c.h, buf, cb, &n), c.write) << c.what << " write " << cb;
      EXPECT_EQ(n, c.write == 0 ? cb : 0u) << c.what << " write " << cb;
    }
  }
  close(rdonly);
  close(wronly);
}

TEST(DosWriteRead, WriteToClosedPipeIsBrokenPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // By default SIGPIPE would kill the test process before DosWrite could return an error.
  signal(SIGPIPE, SIG_IGN);
  os2::ULONG n;
  EXPECT_EQ(os2::DosWrite(fds[1], "x", 1, &n), os2::ERROR_BROKEN_PIPE);
  close(fds[1]);
}

}  // namespace
