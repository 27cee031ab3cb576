// Processor faults become traps. Arguments: the fault, then "caught" (in an
// exception frame) or "unhandled" (no frame).
//   nil idivz idivo into bound stack      memory and integer faults
//   fzdiv fovf fund finv fden finx fstk   x87 exceptions, each unmasked
// Caught, it prints "trap N: text", whether the history began at the
// faulting instruction (site ok / bad / none), for x87 faults whether the
// unit was reset (fpu clean / dirty), then goes on computing.
#include <cstring>

#include <qub230m/qub230m.h>

extern "C" char site_nil[], site_idivz[], site_idivo[], site_into[], site_bound[];
extern "C" char site_fzdiv[], site_fovf[], site_fund[], site_finv[], site_fden[], site_finx[],
    site_fstk[];

namespace {

const double one = 1, zero = 0, three = 3, big = 1e308, tiny = 1e-308, denormal = 4.9e-324;
double out;
const int32_t bounds[2] = {0, 10};

void SetControlWord(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

__attribute__((noinline)) void Nil() { asm volatile("site_nil: movl 0, %%eax" ::: "eax", "memory"); }
__attribute__((noinline)) void IntDivZero() {
  asm volatile("movl $7, %%eax; cdq; xorl %%ecx, %%ecx; site_idivz: idivl %%ecx" ::: "eax", "ecx", "edx");
}
__attribute__((noinline)) void IntDivOverflow() {
  asm volatile("movl $0x80000000, %%eax; cdq; movl $-1, %%ecx; site_idivo: idivl %%ecx"
               ::: "eax", "ecx", "edx");
}
// INTO traps after the instruction: the location is the next one.
__attribute__((noinline)) void Into() {
  asm volatile("movl $0x7fffffff, %%eax; addl $1, %%eax; into; site_into:" ::: "eax", "cc");
}
__attribute__((noinline)) void Bound() {
  asm volatile("movl $20, %%eax; site_bound: boundl %%eax, %0" : : "m"(bounds) : "eax");
}
volatile int depthLimit = 1 << 30;  // never reached: the stack ends first
__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = char(depth);
  return depth == depthLimit ? 0 : Recurse(depth + 1) + pad[0];
}
__attribute__((noinline)) void StackOverflow() { out = Recurse(0); }

// Each x87 fault shows at the fwait after the instruction that caused it.
#define X87(name, body, ...) \
  __attribute__((noinline)) void name() { asm volatile(body "\n\tfwait" : "=m"(out) : __VA_ARGS__); }
X87(FpuZeroDivide, "fldl %1; site_fzdiv: fdivl %2; fstpl %0", "m"(one), "m"(zero))
X87(FpuOverflow, "fldl %1; fmul %%st(0), %%st; site_fovf: fstpl %0", "m"(big))
X87(FpuUnderflow, "fldl %1; fmul %%st(0), %%st; site_fund: fstpl %0", "m"(tiny))
X87(FpuInvalid, "fldl %1; site_finv: fdivl %1; fstpl %0", "m"(zero))
X87(FpuDenormal, "site_fden: fldl %1; fstpl %0", "m"(denormal))
X87(FpuInexact, "fldl %1; site_finx: fdivl %2; fstpl %0", "m"(one), "m"(three))
X87(FpuStackCheck, "fld1; fld1; fld1; fld1; fld1; fld1; fld1; fld1; site_fstk: fld1", "m"(one))

struct Fault {
  const char* name;
  void (*run)();
  const char* site;
  uint16_t controlWord;  // 0: not an x87 fault
};
const Fault faults[] = {
    {"nil", Nil, site_nil, 0},
    {"idivz", IntDivZero, site_idivz, 0},
    {"idivo", IntDivOverflow, site_idivo, 0},
    {"into", Into, site_into, 0},
    {"bound", Bound, site_bound, 0},
    {"stack", StackOverflow, nullptr, 0},
    {"fzdiv", FpuZeroDivide, site_fzdiv, 0x332},
    {"fovf", FpuOverflow, site_fovf, 0x332},
    {"fund", FpuUnderflow, site_fund, 0x322},
    {"finv", FpuInvalid, site_finv, 0x332},
    {"fden", FpuDenormal, site_fden, 0x330},
    {"finx", FpuInexact, site_finx, 0x312},
    {"fstk", FpuStackCheck, site_fstk, 0x332},
};

uintptr_t scanned;  // the trap location the history was given
void Scan(ZRT_ADDRESS slot, uint32_t, ZRT_BOOLEAN isTrap) {
  scanned = isTrap ? *static_cast<uintptr_t*>(slot) : 1;
}

void Say(const char* s) { ZRT_StdOutS(s, 0); }

// No pending exception, an empty register stack and the standard control word.
bool FpuClean() {
  struct { uint32_t control, status, tag, rest[4]; } env;
  asm volatile("fnstenv %0" : "=m"(env));
  return (env.control & 0xFFFF) == 0x372 && (env.status & 0xBF) == 0 && (env.tag & 0xFFFF) == 0xFFFF;
}

void Report(const Fault& f, const ZRT_Frame& frame) {
  Say("trap ");
  ZRT_StdOutD(frame.source->number, 0);
  Say(": ");
  Say(frame.source->message);
  Say(f.site == nullptr ? (scanned == 0 ? " site none" : " site bad")
                        : (scanned == reinterpret_cast<uintptr_t>(f.site) ? " site ok" : " site bad"));
  if (f.controlWord != 0) Say(FpuClean() ? " fpu clean" : " fpu dirty");
  ZRT_StdOutN();
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  ZRT_BEGIN(&argc, argv, 1, 2000000, 4000000);
  ZRT_InitFPP();
  char** args = static_cast<char**>(argv);
  const Fault* f = nullptr;
  for (const Fault& candidate : faults)
    if (argc > 2 && std::strcmp(args[1], candidate.name) == 0) f = &candidate;
  if (f == nullptr) ZRT_HALT(2);
  ZRT_stkScan = Scan;
  if (f->controlWord != 0) SetControlWord(f->controlWord);
  if (std::strcmp(args[2], "unhandled") == 0) f->run();
  ZRT_Frame frame;
  ZRT_XInitHandler(&frame);
  if (ZRT_setjmp(&frame.jmpbuf) < 2) {
    f->run();
    ZRT_XOFF();
    Say("no trap\n");
  } else {
    Report(*f, frame);
  }
  ZRT_XREMOVE();
  depthLimit = 2000;  // the stack the overflow used is usable again
  Recurse(0);
  volatile double x = 1.5;
  out = x * 2;  // the unit works on
  ZRT_StdOutD(uint32_t(out), 0);
  ZRT_StdOutN();
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
