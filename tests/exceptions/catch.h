// Helpers of the in-process exception tests: catching what a scenario
// raises, running a handler inside a handling frame, and a fixture that
// starts the kernel and checks that every test leaves the chain and the
// kernel sources' locks as it found them.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/semaphores.h"
#include "qub230m/qub230m.h"

namespace qubtest {

struct Caught {
  bool raised = false;
  ZRT_Source* source = nullptr;
  uint32_t number = 0;
  std::string message;
};

inline Caught Describe(const ZRT_Frame& f) {
  return {true, f.source, f.source->number, std::string(f.source->message, strnlen(f.source->message, 1024))};
}

// Runs body in a frame; what it raised, if anything. Every test runs its
// scenario in one, so an exception that escapes fails the test instead of
// ending the program.
inline Caught Catch(void (*body)()) {
  Caught c;
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  if (ZRT_setjmp(&f.jmpbuf) < 2) {
    body();
    ZRT_XOFF();
  } else {
    c = Describe(f);
  }
  ZRT_XREMOVE();
  return c;
}

// TRUE when another thread can take the lock at once.
inline bool LockIsFree(uint32_t lock) {
  auto result = std::make_shared<std::atomic<int>>(-1);
  std::thread([lock, result] {
    os2::APIRET rc = os2::DosRequestMutexSem(lock, os2::SEM_IMMEDIATE_RETURN);
    if (rc == 0) os2::DosReleaseMutexSem(lock);
    *result = int(rc);
  }).detach();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (*result < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  return *result == 0;
}

inline ZRT_Frame* Head() { return ZRT_GetCurrent()->frameHead; }

// Raises with raise, then runs handler while the frame is handling; the
// frame is removed afterwards unless the handler raised.
inline void Handle(void (*raise)(), void (*handler)()) {
  ZRT_Frame f;
  ZRT_XInitHandler(&f);
  if (ZRT_setjmp(&f.jmpbuf) < 2) raise();
  else handler();
  ZRT_XREMOVE();
}

class Exceptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ZRT_BEGINDLL(1, 2000000, 4000000); }
  void SetUp() override {
    ASSERT_NE(ZRT_GetCurrent(), nullptr);
    headBefore = Head();
  }
  void TearDown() override {
    EXPECT_EQ(Head(), headBefore) << "frames left on the chain";
    EXPECT_TRUE(LockIsFree(ZRT_rtsSource->lock));
    EXPECT_TRUE(LockIsFree(ZRT_assertSrc->lock));
  }
  ZRT_Frame* headBefore = nullptr;
};

}  // namespace qubtest
