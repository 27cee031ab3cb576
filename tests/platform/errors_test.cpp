/*
 * Pins the translation of errno values to OS/2 return codes: a table fixes the exact code for
 * common errors, and a sweep shows that none of the tried inputs yields 0, the success code.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/os2.h"

namespace {

TEST(FromErrno, MapsToTheOs2Codes) {
  struct { int err; os2::APIRET code; } cases[] = {
      {ENOENT, 2}, {ENOTDIR, 3}, {EMFILE, 4}, {EACCES, 5}, {EBADF, 6}, {ENOMEM, 8},
      {ENODEV, 15}, {ETXTBSY, 32}, {EINVAL, 87}, {ENOSPC, 112}, {ENAMETOOLONG, 206},
      {EEXIST, 80}, {ENOTEMPTY, 145}, {EPIPE, 109},
  };
  for (auto c : cases) EXPECT_EQ(os2::FromErrno(c.err), c.code) << "errno " << c.err;
}

TEST(FromErrno, NeverSuccess) {
  for (int err = 1; err < 140; ++err) EXPECT_NE(os2::FromErrno(err), 0u) << "errno " << err;
  // Neither 0 nor an unknown number may read as success.
  EXPECT_NE(os2::FromErrno(0), 0u);
  EXPECT_NE(os2::FromErrno(99999), 0u);
}

}  // namespace
