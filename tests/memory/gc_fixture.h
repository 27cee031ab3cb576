// Shared by the collector tests: a registered test module with global
// roots, record types of every size regime, a coroutine whose "stack" is an
// array the test fills, and a heap model built from the objects a test
// expects to be alive.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "exceptions/handler.h"
#include "memory/heap_verify.h"
#include "memory/objheap.h"
#include "qub230m/kernel.h"

namespace gctest {

using heap::Block;
using heap::Header;

inline Header* HeaderOf(const void* p) { return const_cast<Header*>(static_cast<const Header*>(p) - 1); }
inline uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

// A linked record: next at offset 0, other at 4, then the payload.
struct Node {
  Node* next;
  Node* other;
  uint32_t id;
  uint32_t check;  // id * 2654435761: a damaged or foreign node shows
  void Set(uint32_t i) {
    id = i;
    check = i * 2654435761u;
  }
  bool Intact() const { return check == id * 2654435761u; }
};

inline uint32_t nodeOffsets[] = {4, 8, ZRT_PL_END};

constexpr ZRT_TypeDesc MakeType(const char* name, uint32_t size, uint32_t* offsets) {
  ZRT_TypeDesc td{};
  td.size = size;
  td.name = name;
  td.offsets = offsets;
  td.magic = ZRT_TD_MAGIC;
  return td;
}

// Registration resolves the descriptors named in a globals list through
// their self links.
inline uint32_t Self(ZRT_TypeDesc& td) {
  td.self = &td;
  return Word(&td);
}

// Node-shaped types whose objects fall into a fixed-size class (16 bytes),
// class 0 (200) and class 12 (5000): the pointers sit in the first 8 bytes.
inline ZRT_TypeDesc nodeType = MakeType("Node", 16, nodeOffsets);

inline Node* New(uint32_t size = 16, ZRT_TypeDesc* td = &nodeType) {
  ZRT_ADDRESS p;
  ZRT_NEW(td, &p, size, 0);
  return static_cast<Node*>(p);
}

// The test module: kRoots global pointers, registered on every fresh heap.
constexpr uint32_t kRoots = 64;
inline void* roots[kRoots];
inline uint32_t globalsList[] = {ZRT_PL_ARRAY, Word(&roots[kRoots - 1]), Word(&roots[0]), ZRT_PL_END};
inline ZRT_ModuleDesc testModule{nullptr, nullptr, "GcTest", globalsList, nullptr, nullptr, nullptr};

// A coroutine of no thread whose stack range is `bytes`: the collector's
// stack scan reads exactly what a test puts there.
struct FakeStack {
  ZRT_Coroutine record;
  alignas(8) uint8_t bytes[256];
  bool registered = false;
  void Register() {
    std::memset(bytes, 0, sizeof bytes);
    ZRT_InitCoroutine(&record, Word(bytes + sizeof bytes));
    record.stackTop = Word(bytes);
    ZRT_RegisterCoroutine(&record);
    registered = true;
  }
  void Unregister() {
    if (registered) ZRT_UnregisterCoroutine(&record);
    registered = false;
  }
  void Put(uint32_t at, uint32_t value) { std::memcpy(bytes + at, &value, 4); }
  // The saved registers (copied to the register area by the collector).
  uint8_t* Registers() { return reinterpret_cast<uint8_t*>(&record.jmpbuf); }
};
inline FakeStack fakeStack;

// Zeroes the stack below the caller, so that no stale copy of a pointer
// from an earlier call is found by a conservative scan. Not instrumented:
// AddressSanitizer's redzones and frame records at the top of the frame
// would be a gap the pad does not reach.
__attribute__((noinline, no_sanitize_address)) inline void ScrubStack() {
  volatile char pad[32768];
  std::memset(const_cast<char*>(pad), 0, sizeof pad);
  asm volatile("" : : "r"(pad) : "memory");
}

inline uint32_t SizeOf(const Header* h) {
  if (h->info & ZRT_OBJ_LARGE)
    return reinterpret_cast<const Block*>(reinterpret_cast<const char*>(h) - heap::kBlockHeaderBytes)->free;
  return heap::RequestedSize(h);
}

// The heap must hold exactly these objects, with no flags but LARGE and
// those given for each, and be consistent.
struct Expected {
  const void* object;
  uint32_t flags = 0;
};
template <typename List>
std::string VerifyLive(const List& objects) {
  heaptest::Model m;
  for (const Expected& e : objects) {
    Header* h = HeaderOf(e.object);
    m.live[h] = heaptest::Model::Object{SizeOf(h), e.flags, h->td == zrt_td_null ? nullptr : h->td};
  }
  return heaptest::Verify(m);
}
inline std::string VerifyLive(std::initializer_list<Expected> objects) {
  return VerifyLive<std::initializer_list<Expected>>(objects);
}

// Fresh heap and registries, the test module registered, collection
// automatic or not, no threshold. Every test leaves no finalizer behind.
class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    xrMM_BEGIN();  // kernel start-up, once per process
    heaptest::FreshHeap(false, 0, 8 << 20);
    std::memset(roots, 0, sizeof roots);
    ZRT_MODULEXE(&testModule);
  }
  void TearDown() override {
    fakeStack.Unregister();
    xrMM_GCAUTO = 0;
    std::memset(roots, 0, sizeof roots);
    ZRT_COLLECT();  // runs every finalizer still due
    ZRT_COLLECT();
    EXPECT_EQ(ZRT_objects, 0u) << "objects or finalizer registrations left behind";
  }
};

// Runs f and returns the number of the exception it raised (0: none).
template <typename F>
uint32_t Raised(F f) {
  static F* body;
  static uint32_t number;
  body = &f;
  number = 0;
  exc::Protect([] { (*body)(); },
               [] {
                 number = exc::CurrentSource()->number;
                 return false;
               });
  return number;
}

}  // namespace gctest
