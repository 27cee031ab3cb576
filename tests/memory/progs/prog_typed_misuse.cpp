// Misuses typed allocation in the way named by the first argument; the
// library must end the program with the matching trap or assertion.
#include <qub230m/qub230m.h>

#include <cstring>

namespace {

uint32_t noPointers[] = {ZRT_PL_END};
ZRT_TypeDesc record;

ZRT_ObjectHeader* HeaderOf(ZRT_ADDRESS p) { return static_cast<ZRT_ObjectHeader*>(p) - 1; }

void Misuse(const char* what) {
  auto is = [what](const char* name) { return std::strcmp(what, name) == 0; };
  record.size = 16;
  record.offsets = noPointers;
  record.magic = ZRT_TD_MAGIC;
  ZRT_ADDRESS p;
  uint32_t lens[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  if (is("new-bad-magic")) {
    record.magic = 0;
    ZRT_NEW(&record, &p, 16, 0);
  } else if (is("dispose-bad-magic") || is("deallocate-bad-magic")) {
    ZRT_NEW(&record, &p, 16, 0);
    // Spoiled only after ZRT_NEW, which would otherwise stop on the magic itself and hide the
    // check in the release.
    record.magic = 0;
    if (is("dispose-bad-magic")) ZRT_DISPOSE(&p); else ZRT_DEALLOCATE(&p);
  } else if (is("dispose-bad-elements")) {
    ZRT_NEW_OPEN(&record, &p, 16, lens, 1, 0);
    // Word 0 of the descriptor object points to the elements. Their header loses its type while
    // the descriptor's own stays intact, so the check on the second part is the one tested.
    HeaderOf(*static_cast<ZRT_ADDRESS*>(p))->td = nullptr;
    ZRT_DISPOSE(&p);
  } else if (is("deallocate-bad-large-block")) {
    ZRT_ALLOCATE(&p, 10000);
    reinterpret_cast<ZRT_BlockHeader*>(static_cast<char*>(p) - 40)->magic = 0;
    ZRT_DEALLOCATE(&p);
  } else if (is("open-nine-dimensions")) {
    ZRT_NEW_OPEN(&record, &p, 16, lens, 9, 0);
  } else if (is("open-no-dimension")) {
    ZRT_NEW_OPEN(&record, &p, 16, lens, 0, 0);
  } else if (is("new-no-memory")) {
    // The loop has no exit of its own; only the trap for exhausted memory ends it.
    for (;;) ZRT_NEW(&record, &p, 3000, 0);
  } else if (is("storage-nil")) {
    // Must come first, since it sets up the exception source that the NIL trap is raised with.
    Storage_BEGIN();
    p = nullptr;
    Storage_DEALLOCATE(&p, 8);
  } else if (is("deallocate-twice")) {
    ZRT_ADDRESS keep, q;
    ZRT_ALLOCATE(&keep, 24);
    ZRT_ALLOCATE(&p, 24);
    // ZRT_DEALLOCATE sets its variable to NIL, and releasing NIL does nothing, so the second
    // release needs a copy of the address.
    q = p;
    ZRT_DEALLOCATE(&p);
    ZRT_DEALLOCATE(&q);
  }
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 0, 1 << 20);
  if (argc > 1) Misuse(static_cast<char**>(argv)[1]);
  ZRT_StdOutS("survived", 0);
  ZRT_StdOutN();
}

}  // namespace

int main(int argc, char** argv) { return int(ZRT_StartPosix(Main, argc, argv)); }
