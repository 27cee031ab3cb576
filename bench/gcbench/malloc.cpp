// GCBench with explicit malloc/free: every tree is freed once dropped.
#include <cstdlib>

#include "gcbench/gcbench.h"

struct MallocHeap {
  Node* longLived;
  double* array;
  Node* New() { return static_cast<Node*>(std::calloc(1, sizeof(Node))); }
  double* NewArray(int n) { return static_cast<double*>(std::malloc(sizeof(double) * n)); }
  void Drop(Node* t) {
    if (t == nullptr) return;
    Drop(t->left);
    Drop(t->right);
    std::free(t);
  }
};

int main() {
  MallocHeap heap{};
  gcbench::Run(heap);
}
