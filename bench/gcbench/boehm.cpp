// GCBench on the conservative collector, GC_MALLOC for nodes.
#include <gc/gc.h>

#include "gcbench/gcbench.h"

struct BoehmHeap {
  Node* longLived;
  double* array;
  Node* New() { return static_cast<Node*>(GC_MALLOC(sizeof(Node))); }
  double* NewArray(int n) { return static_cast<double*>(GC_MALLOC_ATOMIC(sizeof(double) * n)); }
  void Drop(Node*) {}
};

static BoehmHeap heap;  // static data: a root of the collector

int main() {
  GC_INIT();
  gcbench::Run(heap);
  std::printf("note: collections %lu\n", static_cast<unsigned long>(GC_get_gc_no()));
}
