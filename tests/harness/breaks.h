// For test programs that send console breaks to their own main thread at
// arbitrary instructions: the sender of a storm of breaks, the loop of
// protected regions it lands in, and another thread's try at a lock
// afterwards.
#pragma once
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <random>
#include <thread>
#include <unistd.h>

#include <qub230m/qub230m.h>

namespace qubtest {

// Whether flag is raised within the given seconds.
inline bool Within(const std::atomic<bool>& flag, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return flag.load();
}

// Sends SIGINT to target count times, each while looping holds, after a
// random delay of 20 to 100 us, and only once the previous one was handled
// (handled changed). A break not handled within 2 s prints "break i not
// handled" and ends the program with exit code 3. The calling thread blocks
// SIGINT for itself.
inline void SendBreaks(pthread_t target, int count, const std::atomic<bool>& looping,
                       const std::atomic<unsigned>& handled) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  std::minstd_rand random(7);
  for (int i = 0; i < count; ++i) {
    while (!looping.load()) std::this_thread::yield();
    usleep(20 + random() % 80);
    unsigned before = handled.load();
    pthread_kill(target, SIGINT);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (handled.load() == before) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::printf("break %d not handled\n", i);
        std::fflush(stdout);
        _exit(3);
      }
      usleep(10);  // the target may need this processor
    }
  }
}

// Runs body in a loop until stop holds, inside a frame that takes what
// escapes the body (a break outside the body's own regions) and hands it to
// caught; looping holds while the loop runs.
inline void LoopUntil(const std::atomic<bool>& stop, std::atomic<bool>& looping, void (*body)(),
                      void (*caught)(const ZRT_Frame& frame)) {
  while (!stop.load()) {
    ZRT_Frame outer;
    ZRT_XInitHandler(&outer);
    if (ZRT_setjmp(&outer.jmpbuf) < 2) {
      looping = true;
      while (!stop.load()) body();
      ZRT_XOFF();
    } else {
      looping = false;
      caught(outer);
    }
    ZRT_XREMOVE();
  }
}

// Whether use, run on a thread of its own, returns true within 2 s.
inline bool OtherThreadGetsIn(bool (*use)()) {
  static std::atomic<bool> done;
  done = false;
  std::thread([use] {
    if (use()) done = true;
  }).detach();
  return Within(done, 2);
}

}  // namespace qubtest
