/*
 * Checks typed and explicit allocation on the library's heap: what the headers, array descriptors
 * and counters hold after each call, and what a release really gives back. Tests on the fixture
 * run in this process on a fresh heap and look at the header in front of each object. Traced
 * objects are only given up when released and stay counted, while explicit ones go back at once.
 * Misuse that ends the program cannot be tested that way, so the last test runs a separate program
 * for each case and reads its exit code and output.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exceptions/handler.h"
#include "harness/child.h"
#include "memory/heap_verify.h"
#include "memory/objheap.h"
#include "qub230m/Storage.h"

namespace {

using heap::Header;

Header* HeaderOf(void* p) { return static_cast<Header*>(p) - 1; }
uint32_t* Words(void* p) { return static_cast<uint32_t*>(p); }

uint32_t recordOffsets[] = {4, 12, ZRT_PL_END};

// A record type as the compiler would emit it: 100 bytes, two pointers.
ZRT_TypeDesc MakeRecordType() {
  ZRT_TypeDesc td{};
  td.size = 100;
  td.name = "Rec";
  td.offsets = recordOffsets;
  td.self = nullptr;
  td.magic = ZRT_TD_MAGIC;
  return td;
}

// Each test gets a fresh heap and a newly built record type, so counters can be compared with
// absolute values such as 0 or 1, whatever ran before.
class Typed : public ::testing::Test {
 protected:
  void SetUp() override {
    heaptest::FreshHeap();
    record = MakeRecordType();
  }
  ZRT_TypeDesc record;
};

TEST_F(Typed, SizeZeroGivesNil) {
  // Starts out non-NIL, so the check proves that the call stored NIL rather than left the variable
  // alone.
  ZRT_ADDRESS p = &record;
  ZRT_NEW(&record, &p, 0, 0);
  EXPECT_EQ(p, nullptr);
  p = &record;
  ZRT_ALLOCATE(&p, 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(ZRT_objects, 0u);
}

// Each object lands in a part that held 0xEE bytes before.
TEST_F(Typed, TracedObjectsAreZeroFilledUnlessUntyped) {
  // Sizes of a fixed-size class (made under the heap mutex) and of class 0.
  struct Case { bool untyped; uint32_t size; } cases[] = {
      {false, 40}, {true, 40}, {false, 80}, {false, 200}, {true, 200}};
  for (auto c : cases) {
    ZRT_ADDRESS keep, dirty;
    ZRT_ALLOCATE(&keep, c.size);  // keeps the block when `dirty` goes back
    ZRT_ALLOCATE(&dirty, c.size);  // class 0: cut below `keep`, the next part's place
    std::memset(dirty, 0xEE, c.size);
    // ZRT_DEALLOCATE sets dirty to NIL, so the address is saved first for the comparison below.
    void* where = dirty;
    ZRT_DEALLOCATE(&dirty);
    ZRT_ADDRESS p;
    ZRT_NEW(c.untyped ? zrt_td_null : &record, &p, c.size, 0);
    // Without the same place the next loop would prove nothing: only this part is known to hold
    // 0xEE from before.
    ASSERT_EQ(p, where) << c.size;
    auto* bytes = static_cast<unsigned char*>(p);
    for (uint32_t i = 0; i < c.size; ++i) ASSERT_EQ(bytes[i], c.untyped ? 0xEE : 0) << c.size << " " << i;
    Header* h = HeaderOf(p);
    EXPECT_EQ(h->td, c.untyped ? zrt_td_null : &record);
    EXPECT_EQ(heap::Flags(h), 0u) << "a traced object carries no explicit flag";
    EXPECT_EQ(ZRT_GET_TD(p), h->td);
    ZRT_DEALLOCATE(&keep);
  }
}

TEST_F(Typed, SystemFlagUntilDisposed) {
  ZRT_ADDRESS p;
  ZRT_NEW(&record, &p, 40, 1);
  Header* h = HeaderOf(p);
  EXPECT_EQ(heap::Flags(h), uint32_t(ZRT_OBJ_SYSTEM));
  // ZRT_DISPOSE clears the variable it is given. The header pointer h was taken before that and
  // stays usable, because the object itself is not freed.
  ZRT_ADDRESS q = p;
  ZRT_DISPOSE(&q);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(heap::Flags(h), 0u);
  ZRT_DISPOSE(&q);  // a second DISPOSE of the same variable does nothing
  EXPECT_EQ(ZRT_objects, 1u) << "the object stays until a collection finds it unreachable";
}

TEST_F(Typed, DeallocateOfATracedObjectOnlyGivesItUp) {
  ZRT_ADDRESS p;
  ZRT_NEW(&record, &p, 40, 1);
  Header* h = HeaderOf(p);
  // Taken before the release and compared after it: a traced object leaves the counters as they
  // are, and only its system flag goes.
  uint32_t busy = ZRT_busymem, used = ZRT_usedmem;
  ZRT_DEALLOCATE(&p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(heap::Flags(h), 0u);
  EXPECT_EQ(h->td, &record);
  EXPECT_EQ(ZRT_busymem, busy);
  EXPECT_EQ(ZRT_usedmem, used);
  EXPECT_EQ(ZRT_objects, 1u);
}

// A collection rewrites the info words of the objects it keeps while it
// holds the heap (clearing its marks), and threads it does not stop run on:
// a system flag given up meanwhile must not come back with that write.
TEST_F(Typed, GivingUpIsOrderedWithACollectionsWrites) {
  using Give = void (*)(ZRT_ADDRESS*);
  for (Give give : {Give(ZRT_DEALLOCATE), Give(ZRT_DISPOSE)}) {
    ZRT_ADDRESS p;
    ZRT_NEW(&record, &p, 40, 1);
    Header* h = HeaderOf(p);
    heap::Lock();  // the collector, about to clear a mark it set
    // A copy of the info word with the system flag still set, as a collector would hold it between
    // reading and writing back.
    uint32_t info = h->info | ZRT_OBJ_MARKED;
    std::thread other([&p, give] { give(&p); });
    // Gives the other thread time to reach the heap lock. If it starts later than this the test
    // still passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Writes the old copy back, system flag included. Had the other thread cleared the flag
    // without waiting for the lock, this store would bring it back; waiting makes its clearing
    // come last.
    h->info = info & ~uint32_t(ZRT_OBJ_MARKED);
    heap::Unlock();
    other.join();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(heap::Flags(h), 0u) << "the system flag came back: the object would never be freed";
  }
}

TEST_F(Typed, ExplicitMemoryCounts) {
  std::vector<ZRT_ADDRESS> blocks;
  // The pairs 80/81 and 3960/3961 test both sides of a size limit, and 50000 is far above them.
  uint32_t sizes[] = {1, 80, 81, 3960, 3961, 50000};
  for (uint32_t s : sizes) {
    ZRT_ADDRESS p;
    ZRT_ALLOCATE(&p, s);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeaderOf(p)->td, zrt_td_null);
    EXPECT_TRUE(HeaderOf(p)->info & ZRT_OBJ_EXPLICIT);
    blocks.push_back(p);
  }
  // Used memory counts the bytes asked for, not the rounded parts: 58083 in all.
  EXPECT_EQ(ZRT_usedmem, 1u + 80 + 81 + 3960 + 3961 + 50000);
  EXPECT_EQ(ZRT_objects, 6u);
  for (auto& p : blocks) {
    ZRT_DEALLOCATE(&p);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(ZRT_usedmem, 0u);
  EXPECT_EQ(ZRT_objects, 0u);
  EXPECT_EQ(ZRT_busymem, 0u);
  ZRT_ADDRESS nil = nullptr;
  // Releasing NIL must be harmless; the test passes here simply by returning.
  ZRT_DEALLOCATE(&nil);
}

TEST_F(Typed, InitDescLayouts) {
  // After word 0 come the innermost length, then for each further dimension the byte size of one
  // row and the length. Lengths {2, 3} with 4-byte elements give 3, then 3 * 4 = 12, then 2, and a
  // total of 2 * 12 = 24. In the last case 0x10000 * 0x20000 does not fit in 32 bits, so the total
  // stays at the maximum.
  struct Case {
    std::vector<uint32_t> lens;
    uint32_t es;
    std::vector<uint32_t> words;  // after word 0
    uint32_t size;
  } cases[] = {
      {{7}, 2, {7}, 14},
      {{2, 3}, 4, {3, 12, 2}, 24},
      {{2, 3, 5}, 1, {5, 5, 3, 15, 2}, 30},
      {{0x10000, 0x10000}, 2, {0x10000, 0x20000, 0x10000}, 0xFFFFFFFFu},  // saturates
  };
  for (auto& c : cases) {
    uint32_t desc[20] = {0xAAAAAAAAu};
    // Passed in as the size of one element and handed back as the size of all elements.
    uint32_t size = c.es;
    ZRT_InitDesc(desc, &size, c.lens.data(), uint32_t(c.lens.size()));
    EXPECT_EQ(desc[0], 0xAAAAAAAAu) << "word 0 is the caller's";
    EXPECT_EQ(std::vector<uint32_t>(desc + 1, desc + 1 + c.words.size()), c.words);
    EXPECT_EQ(size, c.size);
  }
  // 8n + 8 bytes for three dimensions, one pair of words more than the 8n that ZRT_NEW_OPEN asks
  // for.
  EXPECT_EQ(xrMM_DynarrDescSize(3), 32u);
}

TEST_F(Typed, OpenArrays) {
  struct Case {
    std::vector<uint32_t> lens;
    uint32_t es;
    ZRT_TypeDesc* td;
    std::vector<uint32_t> words;  // descriptor after word 0
    uint32_t elementBytes;        // 0: word 0 stays NIL
  } cases[] = {
      {{1}, 1, zrt_td_null, {1}, 1},          // the empty string of a file path
      {{2, 3}, 4, zrt_td_ptr, {3, 12, 2}, 24},
      {{0}, 4, zrt_td_ptr, {0}, 0},
      {{4, 0}, 4, zrt_td_ptr, {0, 0, 4}, 0},
  };
  for (auto& c : cases) {
    uint32_t n = uint32_t(c.lens.size());
    // Starts non-NIL. Even with no elements the descriptor is allocated, so p must end up naming a
    // new object and not this one.
    ZRT_ADDRESS p = &record;
    ZRT_ADDRESS r = ZRT_NEW_OPEN(c.td, &p, c.es, c.lens.data(), n, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(r, p);
    Header* dh = HeaderOf(p);
    // The descriptor object has a run-time type chosen by the number of dimensions; the caller's
    // type goes on the elements alone.
    EXPECT_EQ(dh->td, objheap::DynarrType(n));
    EXPECT_EQ(heap::RequestedSize(dh), 8 * n) << "the descriptor object is 8n bytes";
    EXPECT_EQ(std::vector<uint32_t>(Words(p) + 1, Words(p) + 1 + c.words.size()), c.words);
    auto* elements = *static_cast<void**>(p);
    if (c.elementBytes == 0) {
      EXPECT_EQ(elements, nullptr);
    } else {
      ASSERT_NE(elements, nullptr);
      EXPECT_EQ(HeaderOf(elements)->td, c.td);
      EXPECT_EQ(heap::RequestedSize(HeaderOf(elements)), c.elementBytes);
    }
  }
}

TEST_F(Typed, OpenArrayOfOneCharIsNotCleared) {
  ZRT_ADDRESS a, c, keep;
  ZRT_ALLOCATE(&a, 1);  // three parts of 16 bytes in a row
  ZRT_ALLOCATE(&c, 1);
  ZRT_ALLOCATE(&keep, 1);
  *static_cast<char*>(c) = 'x';
  // Two neighbouring parts are freed below. The 8-byte descriptor takes the first, so the single
  // character lands here, on the old 'x', which shows whether it was cleared.
  void* where = c;
  ZRT_DEALLOCATE(&a);
  ZRT_DEALLOCATE(&c);
  uint32_t len = 1;
  ZRT_ADDRESS p;
  ZRT_NEW_OPEN(zrt_td_null, &p, 1, &len, 1, 0);  // descriptor takes a's part
  void* elements = *static_cast<void**>(p);
  EXPECT_EQ(elements, where);
  EXPECT_EQ(*static_cast<char*>(elements), 'x');
}

TEST_F(Typed, DisposeOfAnOpenArrayReleasesBothParts) {
  uint32_t lens[] = {3, 2};
  ZRT_ADDRESS p;
  ZRT_NEW_OPEN(zrt_td_ptr, &p, 4, lens, 2, 1);
  Header* desc = HeaderOf(p);
  // Both headers are fetched while p is still valid, since ZRT_DISPOSE sets p to NIL and the way
  // to the elements goes through it.
  Header* elements = HeaderOf(*static_cast<void**>(p));
  EXPECT_TRUE(desc->info & ZRT_OBJ_SYSTEM);
  EXPECT_TRUE(elements->info & ZRT_OBJ_SYSTEM);
  ZRT_DISPOSE(&p);
  EXPECT_FALSE(desc->info & ZRT_OBJ_SYSTEM);
  EXPECT_FALSE(elements->info & ZRT_OBJ_SYSTEM);
}

TEST_F(Typed, ExplicitDynamicArrays) {
  uint32_t lens[] = {2, 3};
  ZRT_ADDRESS p;
  ZRT_DYNALLOCATE(&p, 4, lens, 2);
  ASSERT_NE(p, nullptr);
  // Two dimensions take 8 * 2 + 8 = 24 bytes of descriptor. The elements happen to need 2 * 3 * 4
  // = 24 as well.
  EXPECT_EQ(heap::RequestedSize(HeaderOf(p)), 24u) << "8n + 8 bytes of descriptor";
  EXPECT_EQ(std::vector<uint32_t>(Words(p) + 1, Words(p) + 4), (std::vector<uint32_t>{3, 12, 2}));
  EXPECT_EQ(heap::RequestedSize(HeaderOf(*static_cast<void**>(p))), 24u);
  EXPECT_EQ(ZRT_objects, 2u);
  ZRT_DYNDEALLOCATE(&p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(ZRT_objects, 0u);
  uint32_t empty[] = {0};
  // Unlike ZRT_NEW_OPEN, which keeps a descriptor with NIL elements, the explicit call gives the
  // descriptor back when the total is zero.
  ZRT_DYNALLOCATE(&p, 4, empty, 1);
  EXPECT_EQ(p, nullptr) << "no elements to allocate: NIL, and the descriptor is gone";
  EXPECT_EQ(ZRT_objects, 0u);
}

TEST_F(Typed, TablesOfRowPointers) {
  // One allocation holds the row pointers and the elements. For {2, 3} with 4-byte elements that
  // is 2 pointers, 8 bytes, plus 2 rows of 12, so 32. A single dimension needs no pointers: 5 * 3
  // = 15.
  struct Case {
    std::vector<uint32_t> lens;
    uint32_t es, total;
  } cases[] = {{{2, 3}, 4, 32}, {{5}, 3, 15}, {{2, 2, 2}, 1, (((2 + 4) * 2) + 4) * 2}, {{0, 3}, 4, 0}};
  for (auto& c : cases) {
    uint32_t n = uint32_t(c.lens.size());
    ZRT_ADDRESS p;
    ZRT_DYNCALLOCATE(&p, c.es, c.lens.data(), n);
    if (c.total == 0) {
      EXPECT_EQ(p, nullptr);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap::RequestedSize(HeaderOf(p)), c.total);
    ZRT_DYNCDEALLOCATE(&p);
    EXPECT_EQ(p, nullptr);
  }
  uint32_t lens[] = {2, 3};
  ZRT_ADDRESS p;
  ZRT_DYNCALLOCATE(&p, 4, lens, 2);
  auto* base = static_cast<char*>(p);
  auto** table = static_cast<char**>(p);
  EXPECT_EQ(table[0], base + 8);
  // The rows follow the two 4-byte pointers: the first at 8, the second one row of 12 bytes later,
  // at 20.
  EXPECT_EQ(table[1], base + 20);
  uint32_t cube[] = {2, 2, 2};
  ZRT_ADDRESS q;
  ZRT_DYNCALLOCATE(&q, 1, cube, 3);
  auto** top = static_cast<char**>(q);
  char* b = static_cast<char*>(q);
  // Each half of the cube takes 12 bytes: two pointers (8) and two rows of 2 bytes. The halves
  // start at 8 and 20, so the first one's rows are at 16 and 18, and the last row of the second is
  // at 20 + 8 + 2 = 30.
  EXPECT_EQ(top[0], b + 8);
  EXPECT_EQ(top[1], b + 8 + 12);
  EXPECT_EQ(reinterpret_cast<char**>(top[0])[0], b + 16);
  EXPECT_EQ(reinterpret_cast<char**>(top[0])[1], b + 18);
  EXPECT_EQ(reinterpret_cast<char**>(top[1])[1], b + 30);
}

TEST_F(Typed, RunTimeDescriptors) {
  struct Case { ZRT_TypeDesc* td; const char* name; uint32_t size; std::vector<uint32_t> offsets; } cases[] = {
      {zrt_td_ptr, "$PTR", 4, {4, 1}}, {zrt_td_null, "$NULL", 1, {1}},
  };
  for (auto& c : cases) {
    EXPECT_STREQ(c.td->name, c.name);
    EXPECT_EQ(c.td->size, c.size);
    EXPECT_EQ(std::vector<uint32_t>(c.td->offsets, c.td->offsets + c.offsets.size()), c.offsets);
    EXPECT_EQ(c.td->magic, ZRT_TD_MAGIC);
    EXPECT_EQ(c.td->level, 0);
    EXPECT_EQ(c.td->methodCount, 0u);
    EXPECT_EQ(c.td->base[0], nullptr);
    EXPECT_EQ(c.td->module, &heap::runtimeModule);
  }
  EXPECT_STREQ(heap::runtimeModule.name, "");
  EXPECT_EQ(heap::runtimeModule.next, nullptr);
  std::string longName(12000, 'n');
  ZRT_TypeDesc* td;
  xrMM_ini_type_desc(&td, longName.data(), uint32_t(longName.size()), 24, recordOffsets);
  EXPECT_EQ(std::strlen(td->name), 10000u) << "names are cut at 10000 characters";
  EXPECT_EQ(heap::runtimeModule.types, td) << "the newest descriptor heads the list";
  // No terminator follows, and the count passed is 2, so a 'c' in the name would mean that the
  // copy ran past the count.
  char unterminated[3] = {'a', 'b', 'c'};
  xrMM_ini_type_desc(&td, unterminated, 2, 8, recordOffsets);
  EXPECT_STREQ(td->name, "ab") << "the array's end ends the name";
  EXPECT_EQ(td->size, 8u);
  EXPECT_EQ(td->offsets, recordOffsets);
}

TEST_F(Typed, StorageRoundTrip) {
  Storage_BEGIN();  // its exception source lives on the heap
  // Read after Storage_BEGIN, so that what it allocates for itself does not count in the
  // comparisons.
  uint32_t used = ZRT_usedmem;
  ZRT_ADDRESS p;
  Storage_ALLOCATE(&p, 300);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ZRT_usedmem, used + 300);
  // 300 bytes were allocated and 1 is passed, yet used memory must fall by the full 300: the size
  // comes from the heap.
  Storage_DEALLOCATE(&p, 1);  // the amount is not used
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(ZRT_usedmem, used);
  EXPECT_FALSE(Storage_IsStorageException()) << "no exception is current";
}

// The two lambdas in the next test capture nothing, so the handler passes its findings out through
// these globals.
bool storageExceptionSeen;
uint8_t storageNumber;
std::string storageMessage;

TEST_F(Typed, StorageRaisesOnNil) {
  Storage_BEGIN();
  bool raised = exc::Protect(
      [] {
        ZRT_ADDRESS p = nullptr;
        Storage_DEALLOCATE(&p, 8);
      },
      [] {
        // Asked inside the handler, while the exception is still current. After exc::Protect
        // returns there is none, as the last check of the test confirms.
        storageExceptionSeen = Storage_IsStorageException();
        storageNumber = Storage_StorageException();
        storageMessage = exc::CurrentSource()->message;
        return false;
      });
  EXPECT_TRUE(raised);
  EXPECT_TRUE(storageExceptionSeen);
  EXPECT_EQ(storageNumber, Storage_nilDeallocation);
  EXPECT_EQ(storageMessage, "first argument of DEALLOCATE is NIL");
  EXPECT_FALSE(Storage_IsStorageException()) << "handled: no longer current";
}

// Misuse and damage end the program with the trap or assertion it raises.
TEST(TypedFailures, TrapsAndAssertions) {
  struct Case { const char* what; const char* text; } cases[] = {
      {"dispose-bad-magic", "#100"},  {"deallocate-bad-magic", "#100"},
      {"dispose-bad-elements", "#101"}, {"deallocate-bad-large-block", "#101"},
      {"open-nine-dimensions", "#1"}, {"open-no-dimension", "#1"},
      {"new-no-memory", "#18"},       {"storage-nil", "#0: first argument of DEALLOCATE is NIL"},
      {"deallocate-twice", "#100"},   {"new-bad-magic", "#100"},
  };
  for (auto c : cases) {
    // Each failure ends the whole process, so every case needs a child process of its own.
    auto r = qubtest::Run("prog_typed_misuse", {c.what});
    EXPECT_EQ(r.exitCode, 9) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("unhandled exception ") + c.text), std::string::npos)
        << c.what << ": " << r.out;
    // The program prints this word when the misuse went unnoticed, or when the name matched none
    // of its cases.
    EXPECT_EQ(r.out.find("survived"), std::string::npos) << c.what;
  }
}

}  // namespace
