// Exceptions that no frame takes; the first argument picks the raise:
//   trap3 assert empty long remove   after ZRT_BEGIN, no frame armed
//   early                            a trap before the kernel is started
//   finalizers                       finalizers C (raises), B, A (raises)
// The history writer hook prints the last-report buffer, so the order of
// report, history and exit chain shows as well.
#include <cstring>

#include <qub230m/qub230m.h>

namespace {

ZRT_Source own;

void ShowHistory() {
  ZRT_StdOutS("history: ", 0);
  ZRT_StdOutS(ZRT_GetCurrent()->lastReport, 0);
  ZRT_StdOutN();
}

void Say(const char* s) {
  ZRT_StdOutS(s, 0);
  ZRT_StdOutN();
}

void A() {
  Say("A");
  ZRT_TRAP_F(6);
}
void B() { Say("B"); }
void C() {
  Say("C");
  ZRT_TRAP_F(5);
}

void RaiseOwn(uint32_t number, const char* text, uint32_t length) {
  uint32_t lock;
  ZRT_NewMutex(&lock);
  own.lock = lock;
  ZRT_LockMutex(own.lock);
  own.number = number;
  std::memcpy(own.message, text, length);
  ZRT_doRaise(&own);
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  const char* mode = argc > 1 ? static_cast<char**>(argv)[1] : "";
  if (std::strcmp(mode, "early") == 0) ZRT_TRAP_F(13);
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  ZRT_hisShow = ShowHistory;
  if (std::strcmp(mode, "trap3") == 0) ZRT_TRAP_NIL();
  if (std::strcmp(mode, "assert") == 0) ZRT_ASSERT_F(0);
  if (std::strcmp(mode, "empty") == 0) RaiseOwn(42, "", 1);
  if (std::strcmp(mode, "long") == 0) {
    char text[1024];
    std::memset(text, 'x', sizeof text);  // no terminator
    RaiseOwn(7, text, sizeof text);
  }
  if (std::strcmp(mode, "remove") == 0) ZRT_XREMOVE();
  if (std::strcmp(mode, "finalizers") == 0) {
    ZRT_FINALEXE(A);
    ZRT_FINALEXE(B);
    ZRT_FINALEXE(C);
    return;
  }
  Say("not raised");
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
