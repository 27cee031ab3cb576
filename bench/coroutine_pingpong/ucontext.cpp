// Workload "coroutine ping-pong" with swapcontext: two contexts with 64 KiB
// stacks, 10 million round trips.
#include <ucontext.h>

#include <cstdio>

namespace {

constexpr long kRounds = 10000000;
constexpr size_t kStack = 64 * 1024;
alignas(16) char pingStack[kStack], pongStack[kStack];
ucontext_t home, ping, pong;
long pongs;

void Ping() {
  // Each swap overwrites its first argument with the point to resume from later.
  for (long i = 0; i < kRounds; ++i) swapcontext(&ping, &pong);
}

void Pong() {
  for (;;) {
    ++pongs;
    swapcontext(&pong, &ping);
  }
}

void Make(ucontext_t* c, char* stack, void (*body)(), ucontext_t* next) {
  // makecontext needs a context filled by getcontext, with stack and link already set.
  getcontext(c);
  c->uc_stack.ss_sp = stack;
  c->uc_stack.ss_size = kStack;
  c->uc_link = next;
  makecontext(c, body, 0);
}

}  // namespace

int main() {
  // Ping's return resumes home through uc_link; Pong never returns, so it needs no successor.
  Make(&ping, pingStack, Ping, &home);
  Make(&pong, pongStack, Pong, nullptr);
  swapcontext(&home, &ping);
  std::printf("note: %ld round trips\n", pongs);
}
