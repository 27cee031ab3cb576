// Heap verifier of the test build: walks every ring, block, part and free
// list and checks them, the counters and the heap's own side records
// against a model of the live objects. Verify returns "" or the first fault.
#pragma once
#include <unordered_map>
#include <sstream>
#include <string>

#include "memory/heap.h"

namespace heaptest {

using heap::Block;
using heap::Header;

// Live objects: header -> requested size and the flags they must carry.
struct Model {
  struct Object {
    uint32_t size;
    uint32_t flags = ZRT_OBJ_EXPLICIT;
    ZRT_TypeDesc* td = nullptr;  // nullptr: zrt_td_null
  };
  std::unordered_map<Header*, Object> live;
  uint32_t UsedBytes() const {
    uint32_t n = 0;
    for (auto& [h, o] : live) n += o.size;
    return n;
  }
};

class Verifier {
 public:
  explicit Verifier(const Model& m) : model_(m) {}

  std::string Run() {
    for (uint32_t c = 0; c < heap::kClasses && fault_.empty(); ++c) {
      Ring(xrMM_f_blocks[c], c, true);
      Ring(xrMM_b_blocks[c], c, false);
    }
    if (!fault_.empty()) return fault_;
    Expect(seen_ == model_.live.size(), "objects of the model missing from the heap");
    Expect(ZRT_busymem == busy_, "ZRT_busymem differs from the blocks on the rings");
    Expect(ZRT_usedmem == model_.UsedBytes(), "ZRT_usedmem differs from the live objects");
    Expect(ZRT_objects == model_.live.size(), "ZRT_objects differs from the live objects");
    return fault_;
  }

 private:
  const Model& model_;
  std::string fault_;
  size_t seen_ = 0;
  uint32_t busy_ = 0;

  bool Expect(bool ok, const char* what, const void* where = nullptr) {
    if (!ok && fault_.empty()) {
      std::ostringstream s;
      s << what;
      if (where) s << " at " << where;
      fault_ = s.str();
    }
    return ok;
  }

  void Ring(Block* sentinel, uint32_t c, bool freeRing) {
    if (!Expect(sentinel->size == 0 && sentinel->cls == c && sentinel->magic == 0 &&
                    sentinel->freeList == nullptr,
                "damaged sentinel", sentinel))
      return;
    uint32_t n = 0;
    for (Block* b = sentinel->next, *prev = sentinel; fault_.empty(); prev = b, b = b->next) {
      if (!Expect(b->prev == prev, "ring links disagree", b) || b == sentinel) return;
      Expect(++n < 1000000, "ring does not close", sentinel);
      Expect(b->magic == ZRT_BLOCK_MAGIC && b->cls == c, "block of the wrong class or magic", b);
      Expect(freeRing || (c >= 1 && c <= 11), "class 0 or 12 block on a busy ring", b);
      busy_ += b->size + heap::kBlockHeaderBytes;
      if (c == heap::kLargeClass) Large(b); else Parts(b, c, freeRing);
    }
  }

  void Live(Header* h, uint32_t expectSize, uint32_t extraFlags, const void* block) {
    auto it = model_.live.find(h);
    if (!Expect(it != model_.live.end(), "part neither free nor live", h)) return;
    const auto& o = it->second;
    ZRT_TypeDesc* td = o.td ? o.td : zrt_td_null;
    Expect(h->td == td, "type word", h);
    uint32_t want = (expectSize ? o.size : 0) << ZRT_OBJ_SIZE_SHIFT |
                    (expectSize ? heap::Distance((Block*)block, h) / 8 : 0) << ZRT_OBJ_OFFSET_SHIFT |
                    o.flags | extraFlags;
    Expect(h->info == want, "info word", h);
    ++seen_;
  }

  void Large(Block* b) {
    Expect(b->variable == 0 && b->freeList == nullptr, "large block fields", b);
    Expect(b->size == heap::Align(b->free) && b->size > heap::kMaxVariablePart,
           "large block size", b);
    auto* h = reinterpret_cast<Header*>(heap::Payload(b));
    auto it = model_.live.find(h);
    if (Expect(it != model_.live.end(), "large block without its object", b))
      Expect(it->second.size == b->free, "large object's size", b);
    Live(h, 0, ZRT_OBJ_LARGE, b);
  }

  // Walks the payload part by part beside the free list.
  void Parts(Block* b, uint32_t c, bool freeRing) {
    bool fixed = c != 0;
    Expect(b->size == heap::kPayload && b->variable == !fixed, "block size or variable flag", b);
    Expect(!fixed || !freeRing || b->freeList != nullptr, "full block on its free ring", b);
    char* at = heap::Payload(b);
    char* end = at + (fixed ? 8 * c * xrMM_parts[c] : heap::kPayload);
    Header* nextFree = b->freeList;
    uint32_t freeBytes = 0, usedBytes = 0, largest = 0;
    bool lastWasFree = false;
    while (at < end && fault_.empty()) {
      auto* h = reinterpret_cast<Header*>(at);
      uint32_t size = fixed ? 8 * c : heap::PartSize(h);
      if (!Expect(size >= 8 && at + size <= end, "part runs past its block", h)) return;
      if (h == nextFree) {
        Expect(h->info == heap::FreeInfo(size), "free part's info word", h);
        Expect(fixed || !lastWasFree, "adjacent free parts not merged", h);
        if (fixed) Expect(heap::RecordedFree(b, h), "free part not recorded free", h);
        freeBytes += size;
        largest = std::max(largest, size);
        nextFree = h->nextFree;
        Expect(nextFree == nullptr || nextFree > h, "free list out of order", h);
        lastWasFree = true;
      } else {
        if (fixed) Expect(!heap::RecordedFree(b, h), "live part recorded free", h);
        Live(h, 1, 0, b);
        usedBytes += size;
        lastWasFree = false;
      }
      at += size;
    }
    Expect(nextFree == nullptr, "free list leaves the part grid", b);
    Expect(b->free + usedBytes == heap::kPayload, "free + used != 4064", b);
    if (!fixed) Expect(b->free == freeBytes, "class 0 free count", b);
    if (!fixed) Expect(heap::RecordedLargestFree(b) == largest, "largest free part recorded", b);
    Expect(usedBytes > 0, "wholly free block kept", b);
  }
};

inline std::string Verify(const Model& m) { return Verifier(m).Run(); }

// What first fit over the class 0 ring in ring order hands out for a part
// of `total` bytes; nullptr when a new block is needed.
inline Header* ExpectedVariablePart(uint32_t total) {
  Block* ring = xrMM_f_blocks[0];
  for (Block* b = ring->next; b != ring; b = b->next) {
    if (b->free < total) continue;
    for (Header* f = b->freeList; f != nullptr; f = f->nextFree) {
      uint32_t size = heap::PartSize(f);
      if (size == total) return f;
      if (size > total + 8) return reinterpret_cast<Header*>(reinterpret_cast<char*>(f) + size - total);
    }
  }
  return nullptr;
}

// The first part of the first block on the fixed-size ring of class n.
inline Header* ExpectedFixedPart(uint32_t n) {
  Block* ring = xrMM_f_blocks[n];
  return ring->next == ring ? nullptr : ring->next->freeList;
}

// A heap of its own for a test: the pool, rings, counters and limits are
// made anew (the previous pool's address range is abandoned).
inline void FreshHeap(bool gcAuto = false, int32_t threshold = 0, int32_t heapLimit = 16 << 20) {
  heap::Discard();
  ZRT_GC_INIT(gcAuto, threshold, heapLimit);
}

// Explicit allocation and return as the typed layer does them, recorded
// in the model.
inline Header* Allocate(Model& m, uint32_t size) {
  Header* h;
  xrMM_allocate(&h, size);
  if (h != nullptr) m.live[h] = Model::Object{size};
  return h;
}

inline void Release(Model& m, Header* h) {
  uint32_t size;
  if (h->info & ZRT_OBJ_LARGE) {
    auto* b = reinterpret_cast<Block*>(reinterpret_cast<char*>(h) - heap::kBlockHeaderBytes);
    size = b->free;
    xrMM_free_block(b);
  } else {
    size = heap::RequestedSize(h);
    xrMM_dealloc(h);
  }
  ZRT_usedmem -= size;
  --ZRT_objects;
  m.live.erase(h);
}

}  // namespace heaptest
