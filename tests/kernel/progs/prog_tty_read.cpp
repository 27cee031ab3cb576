// Runs console operations in the order of its arguments and prints each
// result on a line of its own:
//   ne:SIZE  ZRT_ttyReadNE    -> "ne rc=R n=N XX XX ..." (the bytes in hex)
//   le:SIZE  ZRT_ttyReadLE    -> "le rc=R n=N XX XX ..."
//   init     ZRT_InitTTY      -> "init rc=R"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <qub230m/qub230m.h>

static void Show(const char* what, uint32_t rc, const unsigned char* buf, uint32_t n) {
  std::printf("%s rc=%u n=%u", what, rc, n);
  for (uint32_t i = 0; i < n; ++i) std::printf(" %02X", buf[i]);
  std::printf("\n");
  std::fflush(stdout);
}

static void Main(int32_t argc, ZRT_ADDRESS argv) {
  xosTTY_BEGIN();
  char** args = static_cast<char**>(argv);
  for (int32_t i = 1; i < argc; ++i) {
    unsigned char buf[300];
    uint32_t n = 0, size = uint32_t(std::atoi(args[i] + 3));
    if (std::strncmp(args[i], "ne:", 3) == 0) {
      uint32_t rc = ZRT_ttyReadNE(buf, size, &n);
      Show("ne", rc, buf, n);
    } else if (std::strncmp(args[i], "le:", 3) == 0) {
      uint32_t rc = ZRT_ttyReadLE(buf, size, &n);
      Show("le", rc, buf, n);
    } else if (std::strcmp(args[i], "init") == 0) {
      std::printf("init rc=%u\n", ZRT_InitTTY());
      std::fflush(stdout);
    }
  }
}

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
