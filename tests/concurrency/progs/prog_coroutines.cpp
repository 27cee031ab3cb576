// Coroutine misuse through the shared library; each mode ends in a trap.
// Where a coroutine raises, the transferring coroutine's armed frame must
// not receive it.
#include <cstring>

#include <qub230m/qub230m.h>

// Backs every coroutine this program makes; one mode runs per process, so the modes can share it.
alignas(16) static uint8_t workspace[64 * 1024];
// Has to be set before a coroutine runs, since Idle transfers back to it.
static ZRT_Coroutine* main_;

static void Returns() {}
static void Raises() { ZRT_TRAP_F(ZRT_wholeDivException); }

// Transfers to c inside an armed frame of the calling coroutine.
static void TransferProtected(ZRT_Coroutine* c) {
  ZRT_Frame frame;
  ZRT_Coroutine* from;
  ZRT_XInitHandler(&frame);
  // The first pass makes the transfer. An exception delivered to this frame would land in the else
  // branch, whose printed line gives the mistake away.
  if (ZRT_setjmp(&frame.jmpbuf) < 2) {
    COROUTINES_TRANSFER(&from, c);
    ZRT_XOFF();
  } else {
    ZRT_StdOutS("caught by the transferring coroutine", 0);
    ZRT_StdOutN();
  }
  ZRT_XREMOVE();
}
static void Idle() {
  for (;;) {
    ZRT_Coroutine* from;
    COROUTINES_TRANSFER(&from, main_);
  }
}

static void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  const char* mode = argc > 1 ? static_cast<char**>(argv)[1] : "";
  auto is = [&](const char* m) { return std::strcmp(mode, m) == 0; };
  main_ = COROUTINES_CURRENT();
  ZRT_Coroutine *c = nullptr, *from;
  if (is("nil-workspace")) COROUTINES_NEWCOROUTINE(Idle, nullptr, sizeof workspace, &c, 0);
  // One byte less than the coroutine record itself needs.
  if (is("small-workspace")) COROUTINES_NEWCOROUTINE(Idle, workspace, ZRT_COROUTINE_SIZE - 1, &c, 0);
  // The record fits here, but only 40 bytes are left over for a stack.
  if (is("no-stack")) COROUTINES_NEWCOROUTINE(Idle, workspace, ZRT_COROUTINE_SIZE + 40, &c, 0);
  if (is("body-returns") || is("raise-unprotected")) {
    COROUTINES_NEWCOROUTINE(is("body-returns") ? Returns : Raises, workspace, sizeof workspace, &c, 0);
    TransferProtected(c);
  }
  if (is("detach-unattached")) COROUTINES_DETACH(6);
  if (is("transfer-nil")) COROUTINES_TRANSFER(&from, nullptr);
  if (is("iotransfer-self")) COROUTINES_IOTRANSFER(&from, main_);
  if (is("transfer-bad")) {
    std::memset(workspace, 0, sizeof workspace);
    // A readable, aligned address where no coroutine was ever made, unlike the nil case above.
    COROUTINES_TRANSFER(&from, reinterpret_cast<ZRT_Coroutine*>(workspace));
  }
  // Reached when the chosen call came back without a trap, or when the mode matched nothing.
  ZRT_StdOutS("no trap", 0);
  ZRT_StdOutN();
}

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
