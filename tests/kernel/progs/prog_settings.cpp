// Prints the memory-manager settings after ZRT_BEGIN and after each later
// ZRT_BEGINDLL with other settings: "auto threshold limit" per line.
#include <qub230m/qub230m.h>

static void Show() {
  ZRT_StdOutD(xrMM_GCAUTO, 0);
  ZRT_StdOutS(" ", 0);
  ZRT_StdOutD(ZRT_threshold, 0);
  ZRT_StdOutS(" ", 0);
  ZRT_StdOutD(ZRT_maxmem, 0);
  ZRT_StdOutN();
}

static void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 0, 1000000, 3000000);
  Show();
  ZRT_BEGINDLL(0, 500000, 2000000);  // smaller: ignored
  Show();
  ZRT_BEGINDLL(1, 5000000, 8000000);  // larger: wins, collection on
  Show();
  ZRT_BEGINDLL(0, 0, -1);  // threshold <= 0: unlimited; collection stays on
  Show();
}

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
