/*
 * Covers calls about the process as a whole: system values, ending through thread 1, module
 * handles and names, and the environment block. Results are compared with what the system itself
 * reports, such as PATH_MAX, /proc/self/exe and the ELF header in memory.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <gnu/libc-version.h>
#include <unistd.h>

#include "platform/modules.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

using namespace os2;

TEST(DosQuerySysInfo, ValuesAndArgumentChecks) {
  ULONG v[2];
  ASSERT_EQ(DosQuerySysInfo(QSV_MAX_PATH_LENGTH, QSV_MAX_PATH_LENGTH, v, 4), 0u);
  EXPECT_EQ(v[0], ULONG(PATH_MAX));
  // The range includes both ends and each value takes one ULONG, so two values need all 8 bytes.
  ASSERT_EQ(DosQuerySysInfo(QSV_PAGE_SIZE, QSV_VERSION_MAJOR, v, 8), 0u);
  EXPECT_EQ(v[0], 4096u);
  EXPECT_EQ(DosQuerySysInfo(QSV_PAGE_SIZE, QSV_VERSION_MAJOR, v, 4), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(DosQuerySysInfo(0, 1, v, 8), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosQuerySysInfo(3, 2, v, 8), ERROR_INVALID_PARAMETER);
  // The large size rules out a buffer error, so the refusal must come from the index past the last
  // value.
  EXPECT_EQ(DosQuerySysInfo(1, QSV_LAST + 1, v, 400), ERROR_INVALID_PARAMETER);
}

// Ending thread 1 ends the process with the thread's result, as on the
// original platform, whatever other threads still run.
TEST(DosExit, EndingTheFirstThreadEndsTheProcess) {
  if (CurrentThreadId() != 1) GTEST_SKIP() << "the runner's main thread is not thread 1";
  EXPECT_EXIT(DosExit(EXIT_THREAD, 5), ::testing::ExitedWithCode(5), "");
}

// readlink adds no terminating zero, so the length comes from its result; a failure gives an empty
// string.
std::string SelfPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

TEST(Modules, ExecutableHandleAndName) {
  HMODULE exe = ExecutableModule();
  ASSERT_NE(exe, 0u);
  EXPECT_EQ(ModuleOfAddress(reinterpret_cast<void*>(&SelfPath)), exe);
  char name[PATH_MAX];
  ASSERT_EQ(DosQueryModuleName(exe, sizeof name, name), 0u);
  EXPECT_EQ(name, SelfPath());
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(exe)), "\177ELF", 4), 0)
      << "a handle is the address of the object's ELF header";
}

TEST(Modules, SharedObjectHandleAndName) {
  HMODULE libc = ModuleOfAddress(reinterpret_cast<void*>(&gnu_get_libc_version));
  ASSERT_NE(libc, 0u);
  EXPECT_NE(libc, ExecutableModule());
  char name[PATH_MAX];
  ASSERT_EQ(DosQueryModuleName(libc, sizeof name, name), 0u);
  EXPECT_EQ(name[0], '/') << "full path: " << name;
  EXPECT_NE(std::strstr(name, "libc"), nullptr) << name;
}

TEST(Modules, BadHandleAndShortBuffer) {
  char name[4];
  // This buffer is also too short for a path, so the handle has to be checked before the length.
  EXPECT_EQ(DosQueryModuleName(0, sizeof name, name), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosQueryModuleName(0x1234, sizeof name, name), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosQueryModuleName(ExecutableModule(), sizeof name, name), ERROR_BAD_LENGTH);
  EXPECT_EQ(ModuleOfAddress(nullptr), 0u);
}

TEST(Environment, BlockListsTheEnvironment) {
  setenv("QUB_ENV_PROBE", "42", 1);
  const char* block = ProcessEnvironment();
  bool found = false;
  // The block is a run of zero-terminated strings closed by an empty one, so stepping by the
  // length plus 1 lands on the next string or on the end.
  for (const char* e = block; *e; e += std::strlen(e) + 1)
    found = found || std::strcmp(e, "QUB_ENV_PROBE=42") == 0;
  EXPECT_TRUE(found);
}

}  // namespace
