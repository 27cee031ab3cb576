// Workload "GCBench": the classic collector benchmark of Ellis, Kovac and
// Boehm. A stretch tree of depth 18, a long-lived tree of depth 16 and an
// array of 500,000 doubles stay alive while trees of depth 4 to 16 are built
// top-down and bottom-up and dropped. Each implementation supplies New(),
// and Drop() for explicit memory management (a no-op under a collector).
#pragma once
#include <cstdio>

struct Node {
  Node* left;
  Node* right;
  int i, j;
};

namespace gcbench {

constexpr int kStretchTreeDepth = 18;
constexpr int kLongLivedTreeDepth = 16;
constexpr int kArraySize = 500000;
constexpr int kMinTreeDepth = 4;
constexpr int kMaxTreeDepth = 16;

inline int TreeSize(int i) { return (1 << (i + 1)) - 1; }
inline int NumIters(int i) { return 2 * TreeSize(kStretchTreeDepth) / TreeSize(i); }

template <class Heap>
void Populate(Heap& h, int depth, Node* node) {
  if (depth <= 0) return;
  --depth;
  node->left = h.New();
  node->right = h.New();
  Populate(h, depth, node->left);
  Populate(h, depth, node->right);
}

template <class Heap>
Node* MakeTree(Heap& h, int depth) {
  Node* n = h.New();
  if (depth > 0) {
    n->left = MakeTree(h, depth - 1);
    n->right = MakeTree(h, depth - 1);
  }
  return n;
}

template <class Heap>
void TimeConstruction(Heap& h, int depth) {
  int iterations = NumIters(depth);
  for (int i = 0; i < iterations; ++i) {
    Node* t = h.New();
    Populate(h, depth, t);
    h.Drop(t);
  }
  for (int i = 0; i < iterations; ++i) h.Drop(MakeTree(h, depth));
}

// Runs the benchmark; the heap keeps the long-lived data reachable through
// h.longLived and h.array (roots a collector must see).
template <class Heap>
void Run(Heap& h) {
  h.Drop(MakeTree(h, kStretchTreeDepth));
  h.longLived = h.New();
  Populate(h, kLongLivedTreeDepth, h.longLived);
  h.array = h.NewArray(kArraySize);
  for (int i = 0; i < kArraySize / 2; ++i) h.array[i] = 1.0 / i;
  for (int d = kMinTreeDepth; d <= kMaxTreeDepth; d += 2) TimeConstruction(h, d);
  if (h.longLived == nullptr || h.array[1000] != 1.0 / 1000) std::printf("note: FAILED\n");
}

}  // namespace gcbench
