// Exceptions that no frame takes; the first argument picks the raise:
//   trap3 assert empty long remove   after ZRT_BEGIN, no frame armed
//   early                            a trap before the kernel is started
//   finalizers                       finalizers C (raises), B, A (raises)
//   locked                           a trap in a frame while the run-time
//                                    source's lock cannot be taken again
//   threads                          a thread and the main thread, each with
//                                    an exception of its own, at once
// The history writer hook prints the last-report buffer, so the order of
// report, history and exit chain shows as well. With "threads" the first
// thread in the hook waits there for the second (at most 3 s).
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <qub230m/qub230m.h>

namespace {

ZRT_Source own;

void Say(const char* s) {
  ZRT_StdOutS(s, 0);
  ZRT_StdOutN();
}

std::atomic<int> inHistory{0};
bool waitInHistory;

// One write: two threads may report at once.
void ShowHistory() {
  ZRT_Coroutine* c = ZRT_GetCurrent();
  char line[1100] = "history: ";
  std::strcat(line, c != nullptr ? c->lastReport : "no coroutine");
  std::strcat(line, "\r\n");
  ZRT_StdOut(line, static_cast<uint32_t>(std::strlen(line)));
  if (inHistory.fetch_add(1) > 0 || !waitInHistory) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (inHistory.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
}

void RaiseOnThread(ZRT_ADDRESS) { ZRT_TRAP_F(ZRT_wholeValueException); }

// The thread raises through the run-time source, the main thread through
// the assertion source: neither waits for the other's lock.
void TwoAtOnce() {
  waitInHistory = true;
  uint32_t tid;
  if (ZRT_CreateThread(&tid, RaiseOnThread, 65536, nullptr, 0) != 0) ZRT_HALT(3);
  ZRT_ResumeThread(tid);
  ZRT_ASSERT_F(1);
}

// Holds the lock as often as it can be held.
void LockedTrap() {
  while (ZRT_EnterMutex(ZRT_rtsSource->lock) == 0) {
  }
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  if (ZRT_setjmp(&f.jmpbuf) < 2) ZRT_TRAP_F(ZRT_wholeValueException);
  Say("delivered");
  ZRT_XREMOVE();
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
  if (std::strcmp(mode, "locked") == 0) LockedTrap();
  if (std::strcmp(mode, "threads") == 0) TwoAtOnce();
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
