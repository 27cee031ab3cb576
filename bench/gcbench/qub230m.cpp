// GCBench on the library's collector: nodes are traced objects (ZRT_NEW)
// of a record type with two pointers; the long-lived tree and the array are
// global pointers of a registered module, the trees under construction are
// found on the stack. Automatic collection on; the threshold sets how much
// the heap may grow between collections, the heap limit leaves room to grow.
#include <qub230m/qub230m.h>

#include <time.h>

#include "gcbench/gcbench.h"

namespace {

// 26 MiB: among 20 to 32 MiB the fastest that keeps the peak within 1.1
// times the Boehm collector's (about 22 collections; 32 MiB makes 16, but
// its peak is 1.3 times that collector's).
constexpr int32_t kThreshold = 26 << 20;
constexpr int32_t kHeapLimit = 512 << 20;

uint32_t Word(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

uint32_t nodeOffsets[] = {4, 8, ZRT_PL_END};  // left at 0, right at 4
ZRT_TypeDesc nodeType;

struct QubHeap {
  Node* longLived;
  double* array;
  Node* New() {
    ZRT_ADDRESS p;
    ZRT_NEW(&nodeType, &p, sizeof(Node), 0);
    return static_cast<Node*>(p);
  }
  double* NewArray(int n) {  // no pointers: neither cleared nor scanned
    ZRT_ADDRESS p;
    ZRT_NEW(zrt_td_null, &p, uint32_t(sizeof(double) * n), 0);
    return static_cast<double*>(p);
  }
  void Drop(Node*) {}
};

QubHeap heap;
uint32_t globals[] = {Word(&heap.longLived), Word(&heap.array), ZRT_PL_END};
ZRT_ModuleDesc module{nullptr, nullptr, "GCBench", globals, nullptr, nullptr, nullptr};

// Collections are counted and timed around the collector hook.
ZRT_PROC collector;
unsigned collections;
double longestPause, collecting;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

void TimedCollection() {
  double start = Now();
  collector();
  double pause = Now() - start;
  if (pause > longestPause) longestPause = pause;
  collecting += pause;
  ++collections;
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, kThreshold, kHeapLimit);
  nodeType.size = sizeof(Node);
  nodeType.name = "Node";
  nodeType.offsets = nodeOffsets;
  nodeType.magic = ZRT_TD_MAGIC;
  ZRT_MODULEXE(&module);
  collector = xrMM_COLLECTOR;
  xrMM_COLLECTOR = TimedCollection;
  gcbench::Run(heap);
  std::printf("note: collections %u\n", collections);
  std::printf("note: longest pause %.2f ms\n", longestPause * 1e3);
  std::printf("note: time in collections %.3f s\n", collecting);
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
