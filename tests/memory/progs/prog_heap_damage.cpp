// Damages the heap or misuses its entry points in the way named by the
// first argument; the heap's consistency check must end the program.
#include <qub230m/qub230m.h>

#include <cstring>

namespace {

ZRT_ObjectHeader* Alloc(uint32_t size) {
  ZRT_ObjectHeader* h;
  xrMM_allocate(&h, size);
  return h;
}

ZRT_BlockHeader* BlockOf(ZRT_ObjectHeader* h) {
  uint32_t units = (h->info >> ZRT_OBJ_OFFSET_SHIFT) & 0x7FF;
  return reinterpret_cast<ZRT_BlockHeader*>(reinterpret_cast<char*>(h) - 8 * units);
}

ZRT_BlockHeader fake;  // magic 0

void Damage(const char* what) {
  auto is = [what](const char* name) { return std::strcmp(what, name) == 0; };
  if (is("double-free-fixed")) {
    ZRT_ObjectHeader* h = Alloc(8);
    Alloc(8);
    xrMM_dealloc(h);
    xrMM_dealloc(h);
  } else if (is("double-free-fixed-above-head")) {
    // Taken parts keep their bits (below the list's head they mean nothing):
    // c comes back above the head that a's return makes, then again.
    ZRT_ObjectHeader* a = Alloc(8);
    Alloc(8);
    ZRT_ObjectHeader* c = Alloc(8);
    Alloc(8);
    xrMM_dealloc(c);
    xrMM_dealloc(a);
    xrMM_dealloc(c);
  } else if (is("double-free-variable")) {
    ZRT_ObjectHeader* x1 = Alloc(88);
    ZRT_ObjectHeader* x2 = Alloc(88);
    Alloc(88);
    xrMM_dealloc(x2);
    xrMM_dealloc(x1);  // merges into x2's free part; x1's header stays as it was
    xrMM_dealloc(x1);
  } else if (is("bad-magic")) {
    ZRT_ObjectHeader* h = Alloc(100);
    BlockOf(h)->magic = 0x11111111;
    xrMM_dealloc(h);
  } else if (is("free-sentinel")) {
    xrMM_free_block(xrMM_f_blocks[3]);
  } else if (is("free-busy-sentinel")) {
    xrMM_free_block(xrMM_b_blocks[3]);
  } else if (is("free-garbage")) {
    fake.cls = 5;
    xrMM_free_block(&fake);
  } else if (is("busy-with-free-part")) {
    xrMM_MakeBusy(BlockOf(Alloc(8)));
  } else if (is("free-without-free-part")) {
    ZRT_ObjectHeader* h = Alloc(80);
    for (uint32_t i = 1; i < xrMM_parts[11]; ++i) Alloc(80);
    xrMM_MakeFree(BlockOf(h));
  } else if (is("busy-bad-magic")) {
    xrMM_MakeBusy(&fake);
  } else if (is("free-bad-magic")) {
    xrMM_MakeFree(&fake);
  }
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 0, 1 << 24);
  if (argc > 1) Damage(static_cast<char**>(argv)[1]);
  ZRT_StdOutS("survived", 0);
  ZRT_StdOutN();
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
