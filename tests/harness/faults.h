// Code that makes the processor fault, one way per function, for the tests
// of fault handling. The faulting instruction of each carries a global
// label (site_...), so that a test can compare the location reported; a
// program includes this header in one of its files only.
#pragma once
#include <cstdint>

extern "C" char site_nil[], site_idivz[], site_idivo[], site_into[], site_bound[];
extern "C" char site_fzdiv[], site_fovf[], site_fund[], site_finv[], site_fden[], site_finx[],
    site_fstk[];

namespace qubtest::faults {

inline const double one = 1, zero = 0, three = 3, big = 1e308, tiny = 1e-308, denormal = 4.9e-324;
inline double out;
inline const int32_t bounds[2] = {0, 10};

__attribute__((noinline)) inline void Nil() {
  asm volatile("site_nil: movl 0, %%eax" ::: "eax", "memory");
}
__attribute__((noinline)) inline void IntDivZero() {
  asm volatile("movl $7, %%eax; cdq; xorl %%ecx, %%ecx; site_idivz: idivl %%ecx" ::: "eax", "ecx", "edx");
}
__attribute__((noinline)) inline void IntDivOverflow() {
  asm volatile("movl $0x80000000, %%eax; cdq; movl $-1, %%ecx; site_idivo: idivl %%ecx"
               ::: "eax", "ecx", "edx");
}
// INTO traps after the instruction: the location is the next one.
__attribute__((noinline)) inline void Into() {
  asm volatile("movl $0x7fffffff, %%eax; addl $1, %%eax; into; site_into:" ::: "eax", "cc");
}
__attribute__((noinline)) inline void Bound() {
  asm volatile("movl $20, %%eax; site_bound: boundl %%eax, %0" : : "m"(bounds) : "eax");
}
inline volatile int depthLimit = 1 << 30;  // the stack ends first
__attribute__((noinline)) inline int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = char(depth);
  return depth == depthLimit ? 0 : Recurse(depth + 1) + pad[0];
}
__attribute__((noinline)) inline void StackOverflow() { out = Recurse(0); }

// Each x87 fault shows at the fwait after the instruction that caused it.
#define QUBTEST_X87(name, body, ...) \
  __attribute__((noinline)) inline void name() { asm volatile(body "\n\tfwait" : "=m"(out) : __VA_ARGS__); }
QUBTEST_X87(FpuZeroDivide, "fldl %1; site_fzdiv: fdivl %2; fstpl %0", "m"(one), "m"(zero))
QUBTEST_X87(FpuOverflow, "fldl %1; fmul %%st(0), %%st; site_fovf: fstpl %0", "m"(big))
QUBTEST_X87(FpuUnderflow, "fldl %1; fmul %%st(0), %%st; site_fund: fstpl %0", "m"(tiny))
QUBTEST_X87(FpuInvalid, "fldl %1; site_finv: fdivl %1; fstpl %0", "m"(zero))
QUBTEST_X87(FpuDenormal, "site_fden: fldl %1; fstpl %0", "m"(denormal))
QUBTEST_X87(FpuInexact, "fldl %1; site_finx: fdivl %2; fstpl %0", "m"(one), "m"(three))
QUBTEST_X87(FpuStackCheck, "fld1; fld1; fld1; fld1; fld1; fld1; fld1; fld1; site_fstk: fld1", "m"(one))
#undef QUBTEST_X87

struct Fault {
  const char* name;
  void (*run)();
  const char* site;      // NIL: no single faulting instruction
  uint16_t controlWord;  // the x87 control word that unmasks it; 0: not an x87 fault
};

inline const Fault kFaults[] = {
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

inline void SetControlWord(uint16_t cw) { asm volatile("fldcw %0" : : "m"(cw)); }

}  // namespace qubtest::faults
