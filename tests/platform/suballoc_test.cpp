/*
 * Checks the suballocation calls, which carve chunks out of one memory object, by the exact
 * addresses they return, their error codes and the pages they leave committed. Pool sets up an
 * object with a pool at its start and frees it again, and the tests take and return chunks through
 * it. Since placement is first fit, addresses can be worked out beforehand, by hand or with a
 * model of the free ranges. Several tests end by asking for the whole pool as one chunk, which
 * succeeds only if everything returned has merged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace {

using namespace os2;

constexpr ULONG kRW = PAG_READ | PAG_WRITE;
constexpr ULONG kSparse = DOSSUB_INIT | DOSSUB_SPARSE_OBJ | DOSSUB_SERIALIZE;

// A memory object of `reserve` bytes whose first `pool` bytes are a pool.
struct Pool {
  char* base = nullptr;
  Pool(ULONG reserve, ULONG pool, ULONG flags = kSparse) {
    PVOID p;
    // A sparse pool commits pages itself as it hands them out, so its object is only reserved.
    // Without that flag the pages must be committed here.
    EXPECT_EQ(DosAllocMem(&p, reserve, kRW | (flags & DOSSUB_SPARSE_OBJ ? 0u : ULONG(PAG_COMMIT))), 0u);
    base = static_cast<char*>(p);
    // EXPECT and not ASSERT, since a constructor cannot use the fatal checks, which return from
    // the function.
    EXPECT_EQ(DosSubSetMem(base, flags, pool), 0u);
  }
  ~Pool() { DosFreeMem(base); }
  // Turns every error into null; tests that care about the code call DosSubAllocMem themselves.
  char* Alloc(ULONG cb) {
    PVOID p = nullptr;
    return DosSubAllocMem(base, &p, cb) == 0 ? static_cast<char*>(p) : nullptr;
  }
  APIRET Free(void* p, ULONG cb) { return DosSubFreeMem(base, p, cb); }
  char* First() const { return base + kSubPoolHeader; }
};

bool IsCommitted(void* page) {
  ULONG cb = 4096, flags = 0;
  EXPECT_EQ(DosQueryMem(page, &cb, &flags), 0u);
  return flags & PAG_COMMIT;
}

// Offsets from the first chunk: a 0, b 4096, c 8192, d 8296 (100 bytes take 104), and the free
// rest from 12392. With b free, 5000 bytes go to 12392 and 4000 go to b. Once b, a and c are back,
// the range from 0 to 8296 is one, just enough for the 8192 + 104 asked for.
TEST(DosSubAllocMem, FirstFitAndCoalescing) {
  for (ULONG flags : {kSparse, ULONG(DOSSUB_INIT)}) {
    Pool pool(1 << 20, 65536 + kSubPoolHeader, flags);
    char* a = pool.Alloc(4096);
    char* b = pool.Alloc(4096);
    char* c = pool.Alloc(100);
    char* d = pool.Alloc(4096);
    EXPECT_EQ(a, pool.First());
    EXPECT_EQ(b, a + 4096);
    EXPECT_EQ(c, b + 4096);
    EXPECT_EQ(d, c + 104) << "sizes round up to 8";
    // Writes through all four chunks; in the sparse pool this would fault on a page that was not
    // committed.
    std::memset(a, 1, 3 * 4096 + 104);
    ASSERT_EQ(pool.Free(b, 4096), 0u);
    EXPECT_EQ(pool.Alloc(5000), d + 4096) << "the 4096-byte hole is too small";
    EXPECT_EQ(pool.Alloc(4000), b) << "the lowest range that fits";
    ASSERT_EQ(pool.Free(b, 4000), 0u);
    ASSERT_EQ(pool.Free(a, 4096), 0u);
    ASSERT_EQ(pool.Free(c, 100), 0u);
    EXPECT_EQ(pool.Alloc(8192 + 104), a) << "freed neighbours merged into one range";
    EXPECT_EQ(pool.Free(a + 64, 8), 0u) << "part of a live chunk may go back";
    EXPECT_EQ(pool.Free(a + 64, 8), ERROR_DOSSUB_OVERLAP) << "but only once";
  }
}

TEST(DosSubAllocMem, ErrorsAndExhaustion) {
  Pool pool(1 << 16, 8192 + kSubPoolHeader);
  PVOID p;
  EXPECT_EQ(DosSubAllocMem(pool.base, &p, 0), ERROR_DOSSUB_BADSIZE);
  // Exactly 8192 bytes are usable, and the next request takes them all as one chunk.
  EXPECT_EQ(DosSubAllocMem(pool.base, &p, 8193), ERROR_DOSSUB_NOMEM);
  char* a = pool.Alloc(8192);
  ASSERT_EQ(a, pool.First());
  EXPECT_EQ(DosSubAllocMem(pool.base, &p, 8), ERROR_DOSSUB_NOMEM);
  EXPECT_EQ(pool.Free(a + 4, 8), ERROR_INVALID_PARAMETER) << "misaligned";
  EXPECT_EQ(pool.Free(pool.base, 8), ERROR_INVALID_PARAMETER) << "the control record";
  EXPECT_EQ(pool.Free(a + 8192, 8), ERROR_INVALID_PARAMETER) << "past the end";
  EXPECT_EQ(pool.Free(a, 0), ERROR_DOSSUB_BADSIZE);
  EXPECT_EQ(pool.Free(a, 8192), 0u);
  EXPECT_EQ(pool.Free(a, 8), ERROR_DOSSUB_OVERLAP);
  EXPECT_EQ(DosSubSetMem(pool.base, DOSSUB_INIT | DOSSUB_GROW, 9000), ERROR_DOSSUB_BADFLAG);
  EXPECT_EQ(DosSubSetMem(pool.base, 0x100 | DOSSUB_INIT, 9000), ERROR_DOSSUB_BADFLAG);
  // The size given is the pool's new total size, and 100 is below the present one.
  EXPECT_EQ(DosSubSetMem(pool.base, DOSSUB_GROW, 100), ERROR_DOSSUB_BADSIZE) << "pools do not shrink";
}

TEST(DosSubSetMem, GrowsWithinItsObject) {
  Pool pool(1 << 16, 16384);
  EXPECT_EQ(pool.Alloc(20000), nullptr);
  char* a = pool.Alloc(16384 - kSubPoolHeader);
  ASSERT_NE(a, nullptr);
  // Eight bytes more than the object holds; the refused call must leave the pool fit for the valid
  // growth that follows.
  EXPECT_EQ(DosSubSetMem(pool.base, DOSSUB_GROW, (1 << 16) + 8), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(DosSubSetMem(pool.base, DOSSUB_GROW | DOSSUB_SPARSE_OBJ, 1 << 16), 0u);
  char* b = pool.Alloc(20000);
  // The first chunk still fills the old pool, so the new one starts exactly where the growth
  // began.
  EXPECT_EQ(b, pool.base + 16384);
  std::memset(b, 2, 20000);
  ASSERT_EQ(pool.Free(a, 16384 - kSubPoolHeader), 0u);
  // Eight bytes more than the hole left by the first chunk, so it must go behind b, at 16384 +
  // 20000 = 36384.
  EXPECT_EQ(pool.Alloc(16384 - kSubPoolHeader + 8), pool.base + 16384 + 20000)
      << "the grown range is one with the old pool";
}

TEST(DosSubSetMem, RejectsRangesOutsideAnObject) {
  PVOID p;
  ASSERT_EQ(DosAllocMem(&p, 8192, kRW), 0u);
  // Three refusals, each for one reason: 8 bytes past the object's end, a base that is not a
  // multiple of 8, and a size too small for a pool.
  EXPECT_EQ(DosSubSetMem(p, kSparse, 8200), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSubSetMem(static_cast<char*>(p) + 4, kSparse, 4096), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DosSubSetMem(p, kSparse, 32), ERROR_DOSSUB_BADSIZE);
  DosFreeMem(p);
}

ULONG CommittedPages(char* from, ULONG pages) {
  ULONG n = 0;
  for (ULONG i = 0; i < pages; ++i) n += IsCommitted(from + i * 4096);
  return n;
}

TEST(DosSubAllocMem, SparsePoolCommitsPagesAsChunksAreHandedOut) {
  Pool pool(1 << 20, 1 << 20);
  char* page1 = pool.base + 4096;
  EXPECT_TRUE(IsCommitted(pool.base)) << "the control record's page";
  EXPECT_FALSE(IsCommitted(page1));
  // Filling page 0 to its end puts the following chunks on page boundaries, so that each page's
  // state can be tied to one chunk.
  char* a = pool.Alloc(4096 - kSubPoolHeader);  // the rest of page 0
  char* b = pool.Alloc(2 * 4096);                // pages 1 and 2
  char* c = pool.Alloc(4096);                    // page 3
  EXPECT_EQ(b, page1);
  EXPECT_TRUE(IsCommitted(b) && IsCommitted(b + 4096) && IsCommitted(c));
  EXPECT_FALSE(IsCommitted(c + 4096));
  std::memset(a, 3, 4096 - kSubPoolHeader);
  ASSERT_EQ(pool.Free(b, 2 * 4096), 0u);
  EXPECT_TRUE(IsCommitted(b)) << "a small hole keeps its pages";
  EXPECT_EQ(pool.Alloc(4096), b) << "and is used again";
}

// Pages freed into a large free range stay committed up to a budget (64
// pages here); past it the highest go first, down to half the budget.
TEST(DosSubAllocMem, IdlePagesKeptUpToABudget) {
  constexpr ULONG kPages = 1000;
  Pool pool(8 << 20, 8 << 20);
  char* first = pool.base + 4096;
  ASSERT_EQ(pool.Alloc(4096 - kSubPoolHeader), pool.First());
  std::vector<char*> chunks;
  // One page per chunk, and a byte written to each, so all 1000 pages are committed and in use
  // before the first is returned.
  for (ULONG i = 0; i < kPages; ++i) {
    chunks.push_back(pool.Alloc(4096));
    chunks.back()[0] = 1;
  }
  ASSERT_EQ(chunks[0], first);
  for (ULONG i = 0; i < 50; ++i) ASSERT_EQ(pool.Free(chunks[i], 4096), 0u);
  EXPECT_EQ(CommittedPages(first, 50), 50u) << "freed pages within the budget stay";
  // Returned from the lowest up, so the free range grows at its top and passes the budget many
  // times. Trimming down to 32 each time leaves between 32 and 64 pages.
  for (ULONG i = 50; i < kPages; ++i) ASSERT_EQ(pool.Free(chunks[i], 4096), 0u);
  ULONG kept = CommittedPages(first, kPages);
  EXPECT_GE(kept, 32u);
  EXPECT_LE(kept, 64u) << "past the budget idle pages are released";
  EXPECT_EQ(CommittedPages(first, 32), 32u) << "the lowest pages are the ones kept";
  // As large as the part of the range that is certain to be committed, so taking it must not
  // change the number of committed pages.
  char* big = pool.Alloc(32 * 4096);
  EXPECT_EQ(big, first);
  EXPECT_EQ(CommittedPages(first, kPages), kept) << "taken again without a commit";
  ASSERT_EQ(pool.Free(big, 32 * 4096), 0u);
  // 768 pages, far more than are kept, so this one return exceeds the budget by itself.
  char* huge = pool.Alloc(3 << 20);
  std::memset(huge, 4, 3 << 20);
  ASSERT_EQ(pool.Free(huge, 3 << 20), 0u);
  EXPECT_LE(CommittedPages(first, 1024), 64u) << "one large return is trimmed at once";
}

// Chunks of random sizes taken and returned in random order: every address
// is the one first fit over a plain model of the free ranges gives.
TEST(DosSubAllocMem, MatchesAFirstFitModel) {
  constexpr ULONG kBytes = 8 << 20;
  Pool pool(kBytes + kSubPoolHeader, kBytes + kSubPoolHeader);
  // Free ranges as start address and length. The map is ordered by address, so the first range
  // that is large enough, scanned from the beginning, is the lowest.
  std::map<uintptr_t, ULONG> free{{uintptr_t(pool.First()), kBytes}};
  std::vector<std::pair<char*, ULONG>> live;
  // A fixed seed, so that a failing step comes back in the next run.
  std::mt19937 rng(11);
  for (int step = 0; step < 20000; ++step) {
    // Slightly more chunks are taken than returned, so the pool fills up and refused requests are
    // compared as well.
    if (live.empty() || rng() % 100 < 55) {
      // Sizes are multiples of 8 from 8 to 20000, so the model needs no rounding: a remainder of
      // 13 gives 8 + 8 = 16.
      ULONG cb = rng() % 4 == 0 ? 4096 : 8 + rng() % 20000 / 8 * 8;
      auto fit = free.begin();
      while (fit != free.end() && fit->second < cb) ++fit;
      char* p = pool.Alloc(cb);
      if (fit == free.end()) {
        ASSERT_EQ(p, nullptr);
        continue;
      }
      ASSERT_EQ(p, reinterpret_cast<char*>(fit->first)) << step;
      // The rest of the range is entered before the old entry is erased, as `fit` is invalid
      // afterwards.
      if (fit->second > cb) free[fit->first + cb] = fit->second - cb;
      free.erase(fit);
      p[0] = p[cb - 1] = char(step);
      live.push_back({p, cb});
    } else {
      size_t i = rng() % live.size();
      auto [p, cb] = live[i];
      live[i] = live.back();
      live.pop_back();
      ASSERT_EQ(pool.Free(p, cb), 0u);
      auto a = uintptr_t(p);
      // The range behind is joined first, so that cb covers both when the one before is looked at.
      // With 0 to 16 and 32 to 48 free, returning 16 to 32 makes cb 32 and then extends the range
      // at 0 to 48.
      auto next = free.find(a + cb);
      if (next != free.end()) {
        cb += next->second;
        free.erase(next);
      }
      // Finds the first free range above the chunk; the one before it, if there is one, is the
      // only one that can end at a.
      auto prev = free.lower_bound(a);
      if (prev != free.begin() && (--prev)->first + prev->second == a) prev->second += cb;
      else free[a] = cb;
    }
  }
  for (auto [p, cb] : live) ASSERT_EQ(pool.Free(p, cb), 0u);
  EXPECT_EQ(pool.Alloc(kBytes), pool.First()) << "everything merged back";
}

TEST(DosSubAllocMem, SerialisedPoolSharedByThreads) {
  Pool pool(4 << 20, 4 << 20);
  auto work = [&pool](char id) {
    std::mt19937 rng(id);
    std::vector<std::pair<char*, ULONG>> mine;
    for (int i = 0; i < 5000; ++i) {
      // At most 50 chunks per thread, each filled with the thread's id, so a chunk shared with
      // another thread shows as a foreign byte when it is returned.
      if (mine.size() < 50 && rng() % 2) {
        ULONG cb = 8 + rng() % 6000 / 8 * 8;
        if (char* p = pool.Alloc(cb)) {
          std::memset(p, id, cb);
          mine.push_back({p, cb});
        }
      } else if (!mine.empty()) {
        auto [p, cb] = mine.back();
        mine.pop_back();
        for (ULONG k = 0; k < cb; k += 512) EXPECT_EQ(p[k], id) << "a chunk was handed out twice";
        EXPECT_EQ(pool.Free(p, cb), 0u);
      }
    }
    for (auto [p, cb] : mine) EXPECT_EQ(pool.Free(p, cb), 0u);
  };
  std::vector<std::thread> threads;
  for (char id = 1; id <= 4; ++id) threads.emplace_back(work, id);
  for (auto& t : threads) t.join();
  // One chunk of the pool's full size fits only if the four threads' returns left no gap or lost
  // range.
  EXPECT_EQ(pool.Alloc((4 << 20) - kSubPoolHeader), pool.First());
}

}  // namespace
