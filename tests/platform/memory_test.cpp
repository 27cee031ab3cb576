/*
 * Exercises the OS/2 memory calls on real pages: allocation, commit and decommit, protection,
 * queries and freeing. Most tests allocate an object, change part of it and use DosQueryMem to see
 * how the layer describes the result, then free it by its base address. Two tests look beyond the
 * layer's own objects, one at mappings the process already had and one at EnableThreadFences under
 * a system call filter. That last one forks, because neither the filter nor the remembered answer
 * can be undone in a process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/memory.h"

namespace {

using namespace os2;

// Access bits alone reserve address space; the pages become usable once PAG_COMMIT is given too.
constexpr ULONG kRW = PAG_READ | PAG_WRITE;

TEST(DosAllocMem, CommittedObjectIsUsableAlignedAndZero) {
  PVOID p = nullptr;
  ASSERT_EQ(DosAllocMem(&p, 10000, kRW | PAG_COMMIT), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
  auto* bytes = static_cast<unsigned char*>(p);
  for (int i = 0; i < 3 * 4096; ++i) ASSERT_EQ(bytes[i], 0);
  std::memset(p, 0xAB, 3 * 4096);  // 10000 bytes round up to 3 pages
  ULONG cb = 0, flags = 0;
  ASSERT_EQ(DosQueryMem(p, &cb, &flags), 0u);
  EXPECT_EQ(cb, 3u * 4096);
  // PAG_BASE appears because the query starts at the first page of the object.
  EXPECT_EQ(flags, kRW | PAG_COMMIT | PAG_BASE);
  EXPECT_EQ(DosFreeMem(p), 0u);
  EXPECT_EQ(DosFreeMem(p), ERROR_INVALID_ADDRESS) << "an object is freed once";
}

TEST(DosAllocMem, LargeObjectsStartOn64KiB) {
  PVOID p;
  // Exactly 64 KiB, the smallest size this test holds to the larger alignment.
  ASSERT_EQ(DosAllocMem(&p, 65536, kRW), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 65536, 0u);
  EXPECT_EQ(DosFreeMem(p), 0u);
}

TEST(DosAllocMem, RejectsZeroSizeMissingAccessAndTheImpossible) {
  PVOID p;
  EXPECT_EQ(DosAllocMem(&p, 0xFFFFF000u, kRW), ERROR_NOT_ENOUGH_MEMORY);
  // Rounding this size up to whole pages in 32 bits would wrap to 0. It must still fail for lack
  // of memory, not be taken for the zero size refused below.
  EXPECT_EQ(DosAllocMem(&p, 0xFFFFFFFFu, kRW), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(DosAllocMem(&p, 0, kRW), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosAllocMem(&p, 4096, PAG_COMMIT), ERROR_INVALID_PARAMETER);
}

// Follows one object of 64 pages. Pages 1 and 2 are committed and filled with 7, page 1 is
// decommitted and committed again, and page 2 is made read-only. The rest stay reserved, which
// gives the queries a state change to stop at.
TEST(DosSetMem, CommitDecommitAndQueryRuns) {
  PVOID p;
  ASSERT_EQ(DosAllocMem(&p, 64 * 4096, kRW), 0u);  // reserved only
  auto* base = static_cast<char*>(p);
  ULONG cb = 0, flags = 0;
  ASSERT_EQ(DosQueryMem(p, &cb, &flags), 0u);
  EXPECT_EQ(cb, 64u * 4096);
  EXPECT_EQ(flags & PAG_COMMIT, 0u);

  // PAG_DEFAULT stands for the access given at allocation, so the query below reports read and
  // write.
  ASSERT_EQ(DosSetMem(base + 4096, 2 * 4096, PAG_DEFAULT | PAG_COMMIT), 0u);
  std::memset(base + 4096, 7, 2 * 4096);
  // On input cb limits the run and 0 means no limit; on output it is the length found. It
  // therefore has to be set again before each query.
  cb = 0;
  ASSERT_EQ(DosQueryMem(base + 4096, &cb, &flags), 0u);
  EXPECT_EQ(cb, 2u * 4096) << "the run ends where the state changes";
  EXPECT_EQ(flags, kRW | PAG_COMMIT);
  cb = 0;
  ASSERT_EQ(DosQueryMem(base + 4096 + 100, &cb, &flags), 0u);
  // The run is 8192 bytes long and the address lies 100 bytes into it, which leaves 8092.
  EXPECT_EQ(cb, 2u * 4096 - 100) << "the run is counted from the address";
  cb = 50;
  ASSERT_EQ(DosQueryMem(base + 4096 + 100, &cb, &flags), 0u);
  EXPECT_EQ(cb, 50u) << "never more than the caller asked about";
  // Adding this limit to the address would wrap around in 32 bits, so it tests that the end is
  // clamped to the object.
  cb = 0xFFFFFFFFu;
  ASSERT_EQ(DosQueryMem(base + 4096 + 100, &cb, &flags), 0u);
  EXPECT_EQ(cb, 2u * 4096 - 100) << "a huge limit is the end of the object";

  ASSERT_EQ(DosSetMem(base + 4096, 4096, PAG_DECOMMIT), 0u);
  ASSERT_EQ(DosSetMem(base + 4096, 4096, kRW | PAG_COMMIT), 0u);
  EXPECT_EQ(base[4096], 0) << "decommitted pages come back zero";
  EXPECT_EQ(base[2 * 4096], 7) << "neighbouring pages keep their contents";

  ASSERT_EQ(DosSetMem(base + 2 * 4096, 4096, PAG_READ), 0u);
  cb = 0;
  ASSERT_EQ(DosQueryMem(base + 2 * 4096, &cb, &flags), 0u);
  EXPECT_EQ(flags, PAG_READ | PAG_COMMIT);
  EXPECT_EQ(DosSetMem(base + 10 * 4096, 4096, PAG_READ), ERROR_ACCESS_DENIED)
      << "protection of reserved pages cannot change";
  EXPECT_EQ(DosFreeMem(p), 0u);
}

TEST(DosSetMem, RangeOutsideAnObjectOrContradictoryFlags) {
  PVOID p;
  ASSERT_EQ(DosAllocMem(&p, 2 * 4096, kRW), 0u);
  auto* base = static_cast<char*>(p);
  // The object has two pages, so a two-page range that starts at the second runs one page past its
  // end.
  EXPECT_EQ(DosSetMem(base + 4096, 2 * 4096, kRW | PAG_COMMIT), ERROR_INVALID_ADDRESS);
  EXPECT_EQ(DosSetMem(base, 4096, PAG_COMMIT | PAG_DECOMMIT), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSetMem(base - 65536, 4096, kRW | PAG_COMMIT), ERROR_INVALID_ADDRESS);
  ULONG cb = 0, flags = 0;
  APIRET rc = DosQueryMem(base + 2 * 4096, &cb, &flags);
  EXPECT_TRUE(rc == ERROR_INVALID_ADDRESS || (rc == 0 && (flags & PAG_BASE)))
      << "past the object: nothing, or the start of something else";
  EXPECT_EQ(DosFreeMem(base + 4096), ERROR_INVALID_ADDRESS) << "only the base frees";
  EXPECT_EQ(DosFreeMem(p), 0u);
}

// Sizes cycle from 1 to 40 pages, and each object carries its own index in its first bytes.
// Freeing the even ones first leaves gaps throughout the table, and the odd ones must then still
// be found with their own size and contents.
TEST(DosAllocMem, ManyObjectsStayDistinctThroughTableGrowth) {
  std::vector<PVOID> objects(600);
  for (size_t i = 0; i < objects.size(); ++i) {
    ASSERT_EQ(DosAllocMem(&objects[i], 4096 * (1 + i % 40), kRW | PAG_COMMIT), 0u);
    *static_cast<size_t*>(objects[i]) = i;
  }
  for (size_t i = 0; i < objects.size(); i += 2) ASSERT_EQ(DosFreeMem(objects[i]), 0u);
  for (size_t i = 1; i < objects.size(); i += 2) {
    ULONG cb = 0, flags;
    ASSERT_EQ(DosQueryMem(objects[i], &cb, &flags), 0u);
    EXPECT_EQ(cb, 4096u * (1 + i % 40));
    EXPECT_EQ(*static_cast<size_t*>(objects[i]), i);
    ASSERT_EQ(DosFreeMem(objects[i]), 0u);
  }
}

// Memory the layer did not make is described from the process's mappings:
// code is committed and executable, and walking down from an address inside
// it reaches the page that starts its mapping.
int CodeHere() { return 1; }
// The nonzero initial value places it in the writable data of the program.
int dataHere = 1;

TEST(DosQueryMem, DescribesTheProcessMappings) {
  // want lists the flags that must be set and without those that must be clear; other flags, such
  // as PAG_BASE, are left open.
  struct Case { const void* addr; ULONG want, without; } cases[] = {
      {reinterpret_cast<const void*>(&CodeHere), PAG_READ | PAG_EXECUTE | PAG_COMMIT, PAG_WRITE},
      {&dataHere, PAG_READ | PAG_WRITE | PAG_COMMIT, PAG_EXECUTE},
      {&cases, PAG_READ | PAG_WRITE | PAG_COMMIT, PAG_EXECUTE},  // the stack
  };
  for (auto c : cases) {
    ULONG cb = 0, flags = 0;
    ASSERT_EQ(DosQueryMem(const_cast<void*>(c.addr), &cb, &flags), 0u) << c.addr;
    EXPECT_EQ(flags & c.want, c.want) << c.addr;
    EXPECT_EQ(flags & c.without, 0u) << c.addr;
    // Rounds down to the page start, since the walk goes page by page.
    auto page = reinterpret_cast<uintptr_t>(c.addr) & ~uintptr_t(4095);
    // The limit stops a walk that never meets a base after 100000 pages, about 400 MB.
    for (int i = 0; i < 100000 && !(flags & PAG_BASE); ++i) {
      page -= 4096;
      cb = 0;
      ASSERT_EQ(DosQueryMem(reinterpret_cast<void*>(page), &cb, &flags), 0u);
      ASSERT_EQ(flags & c.want, c.want) << "the same mapping down to its base";
    }
    EXPECT_TRUE(flags & PAG_BASE);
    // cb now holds the run counted from the base page, so it must reach beyond the address the
    // walk began at.
    EXPECT_GT(page + cb, reinterpret_cast<uintptr_t>(c.addr)) << "the base's run covers the address";
  }
  PVOID p;
  ASSERT_EQ(DosAllocMem(&p, 4096, kRW | PAG_COMMIT), 0u);
  ASSERT_EQ(DosFreeMem(p), 0u);
  ULONG cb = 0, flags = 0;
  // The layer has forgotten the object and the process has no mapping there either, so both
  // sources of an answer come up empty.
  EXPECT_EQ(DosQueryMem(p, &cb, &flags), ERROR_INVALID_ADDRESS) << "unmapped memory is no object";
}

// A system that refuses the process-wide fence, wholly or only the fence
// itself after a successful registration (a filter on the call's command,
// as container runtimes install), has no thread fences: a lock that relied
// on them would let a second holder in. Each case runs in a child process
// of its own, since the answer is kept for the process.
TEST(ThreadFences, RefusedFenceMeansNone) {
  struct Case {
    const char* what;
    bool commandOnly;
  };
  for (Case c : {Case{"the call refused", false}, Case{"the fence refused", true}}) {
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // Allowed unless membarrier, and with commandOnly its fence command.
      sock_filter refuse[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 2),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 1,
                   __u8(c.commandOnly ? 0 : 1)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      };
      // The filter first compares the call number, and calls other than membarrier jump to the
      // allow step. For membarrier it then compares the command: the fence command jumps to the
      // refusal, while other commands fall through to allow when commandOnly is set and are
      // refused too when it is not.
      sock_fprog program{sizeof refuse / sizeof refuse[0], refuse};
      // Without extra privileges the kernel accepts a filter only after no-new-privileges is set,
      // so the order of the two calls matters.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(77);
      // _exit skips the exit handlers and stdio buffers the child inherited from the test runner.
      // Status 0 means the fences were reported as missing, which is the expected answer.
      _exit(EnableThreadFences() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    // Status 77 says that the filter could not be installed, so the child never asked the
    // question.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no system call filters here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.what << ": fences reported available";
  }
}

}  // namespace
