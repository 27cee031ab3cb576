// Shared by the concurrency tests: the registries brought up as start-up
// does, and registered worker threads with a coroutine of their own.
#pragma once
#include <atomic>
#include <cstring>
#include <thread>

#include "harness/threads.h"
#include "qub230m/concurrency.h"

namespace qubtest {

inline uint32_t Word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ZRT_ini_coroutines once per test program, on the main thread.
inline void InitRegistries() {
  static bool done = [] {
    ZRT_ini_coroutines(Word(__builtin_frame_address(0)));
    return true;
  }();
  (void)done;
}

// A thread made by ZRT_CreateThread that registers itself and a coroutine
// of its own as Processes does, runs `work` until told to stop, then leaves
// both rings. Its saved jump buffer holds `pattern` in every byte.
struct Worker {
  ZRT_Thread record{};
  ZRT_Coroutine coroutine{};
  ZRT_Coroutine* own = &coroutine;  // the thread's coroutine record (may be placed elsewhere)
  uint32_t flags = 0;
  uint8_t pattern = 0;
  void (*work)(Worker*) = [](Worker* w) { w->progress.fetch_add(1); };
  void* context = nullptr;  // for work
  StackRange stack;
  uint32_t tid = 0;
  std::atomic<unsigned> progress{0};
  std::atomic<bool> ready{false}, stop{false}, done{false};

  static void Body(ZRT_ADDRESS param) {
    auto* w = static_cast<Worker*>(param);
    w->stack = CurrentStack();
    ZRT_InitCoroutine(w->own, Word(__builtin_frame_address(0)));
    std::memset(&w->own->jmpbuf, w->pattern, sizeof w->own->jmpbuf);
    w->record.current = w->record.coroutine = w->own;
    w->record.tid = ZRT_CurrentThread();
    w->record.flags = w->flags;
    ZRT_SetThreadWord(Word(&w->record));
    ZRT_RegisterThread(&w->record);
    ZRT_RegisterCoroutine(w->own);
    w->ready = true;
    while (!w->stop) w->work(w);
    ZRT_UnregisterCoroutine(w->own);
    ZRT_UnregisterThread(&w->record);
    w->done = true;
  }

  // Creates and starts the thread; true once it is registered.
  bool Start() {
    if (ZRT_CreateThread(&tid, Body, 0, this, 0) != 0 || ZRT_ResumeThread(tid) != 0) return false;
    return Eventually([&] { return ready.load(); });
  }
  // The same on a thread that the library did not make: it has neither
  // fault handling nor a signal stack of its own.
  bool StartForeign() {
    foreign = std::thread(Body, this);
    return Eventually([&] { return ready.load(); });
  }
  bool Finish() {
    stop = true;
    bool finished = Eventually([&] { return done.load(); });
    if (finished && foreign.joinable()) foreign.join();
    return finished;
  }

 ~Worker() {
    if (foreign.joinable()) foreign.detach();  // a test that failed before Finish
  }

 private:
  std::thread foreign;
};

}  // namespace qubtest
