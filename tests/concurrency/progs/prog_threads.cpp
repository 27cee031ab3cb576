// Kernel thread and mutex entries through the shared library.
//   run            four threads made by ZRT_CreateThread each release a
//                  counting semaphore and end through ZRT_ExitThread
//   lock-bad       ZRT_LockMutex of a handle that was never made
//   free-unowned   ZRT_FreeMutex of a mutex nobody holds
//   delete-busy    ZRT_DelMutex of a held mutex
//   exit-main      ZRT_ExitThread on the main thread while another thread
//                  waits for ever: the process ends
#include <cstring>

#include <qub230m/qub230m.h>

static ZRT_Semaphore* finished;

static void Worker(ZRT_ADDRESS) {
  ZRT_ReleaseSemaphore(finished);
  ZRT_ExitThread();
}

static void Run() {
  if (ZRT_CreateSemaphore(&finished, 0, 100) != 0) ZRT_HALT(2);
  for (int i = 0; i < 4; ++i) {
    uint32_t tid;
    if (ZRT_CreateThread(&tid, Worker, 16384, nullptr, i) != 0) ZRT_HALT(3);
    if (ZRT_ResumeThread(tid) != 0) ZRT_HALT(4);
  }
  for (int i = 0; i < 4; ++i) {
    ZRT_BOOLEAN taken;
    if (ZRT_AcquireSemaphore(finished, 0, &taken) != 0) ZRT_HALT(5);
  }
  ZRT_StdOutS("4 threads done", 0);
  ZRT_StdOutN();
}

static void WaitForEver(ZRT_ADDRESS) {
  ZRT_BOOLEAN taken;
  ZRT_AcquireSemaphore(finished, 0, &taken);
}

static void ExitMain() {
  uint32_t tid;
  if (ZRT_CreateSemaphore(&finished, 0, 1) != 0) ZRT_HALT(2);
  if (ZRT_CreateThread(&tid, WaitForEver, 16384, nullptr, 0) != 0) ZRT_HALT(3);
  if (ZRT_ResumeThread(tid) != 0) ZRT_HALT(4);
  ZRT_StdOutS("ending thread 1", 0);
  ZRT_StdOutN();
  ZRT_ExitThread();
}

static void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  const char* mode = argc > 1 ? static_cast<char**>(argv)[1] : "";
  uint32_t m;
  if (std::strcmp(mode, "run") == 0) {
    Run();
  } else if (std::strcmp(mode, "lock-bad") == 0) {
    ZRT_LockMutex(0xDEAD);
  } else if (std::strcmp(mode, "free-unowned") == 0) {
    ZRT_NewMutex(&m);
    ZRT_FreeMutex(m);
  } else if (std::strcmp(mode, "exit-main") == 0) {
    ExitMain();
  } else if (std::strcmp(mode, "delete-busy") == 0) {
    ZRT_NewMutex(&m);
    ZRT_LockMutex(m);
    ZRT_DelMutex(&m);
  }
}

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
