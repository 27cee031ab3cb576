// Workload "coroutine ping-pong" with boost.context's fcontext jumps: two
// contexts with 64 KiB stacks, 10 million round trips.
#include <boost/context/detail/fcontext.hpp>

#include <cstdio>

namespace {

using boost::context::detail::fcontext_t;
using boost::context::detail::jump_fcontext;
using boost::context::detail::make_fcontext;
using boost::context::detail::transfer_t;

constexpr long kRounds = 10000000;
constexpr size_t kStack = 64 * 1024;
alignas(16) char pingStack[kStack], pongStack[kStack];
long pongs;

void Pong(transfer_t t) {
  for (;;) {
    ++pongs;
    // A saved context can be resumed only once, so t takes the fresh one that each jump returns.
    t = jump_fcontext(t.fctx, nullptr);
  }
}

void Ping(transfer_t t) {
  fcontext_t home = t.fctx;
  // Stacks grow downwards here, so make_fcontext gets the end of the array.
  fcontext_t pong = make_fcontext(pongStack + kStack, kStack, Pong);
  for (long i = 0; i < kRounds; ++i) pong = jump_fcontext(pong, nullptr).fctx;
  // A context function must not return; this jump resumes main, whose context arrived in t, and
  // leaves Pong suspended.
  jump_fcontext(home, nullptr);
}

}  // namespace

int main() {
  jump_fcontext(make_fcontext(pingStack + kStack, kStack, Ping), nullptr);
  std::printf("note: %ld round trips\n", pongs);
}
