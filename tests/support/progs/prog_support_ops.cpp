// Runs one language support operation on its command-line arguments in a
// started program and prints the result, so that tests can see the traps
// an operation raises (they end the program) and the values it gives at
// the edges of its range. Usage: prog_support_ops <operation> <numbers...>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <qub230m/qub230m.h>

namespace {

char** args;

// "snan" is a signalling NaN, which strtod cannot write.
double Real(int i) {
  if (std::strcmp(args[i], "snan") == 0) return __builtin_bit_cast(double, 0x7FF0000000000001ull);
  return std::strtod(args[i], nullptr);
}
int32_t Int(int i) { return static_cast<int32_t>(std::strtoll(args[i], nullptr, 10)); }
uint32_t Card(int i) { return static_cast<uint32_t>(std::strtoull(args[i], nullptr, 10)); }

std::string Text(double x) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", x);
  return buf;
}

std::string Text(int64_t x) { return std::to_string(x); }

std::string Set(const uint32_t* s, uint32_t n) {
  std::string out;
  for (uint32_t e = 0; e < n; ++e) out += (s[e / 32] >> (e % 32) & 1) ? '1' : '0';
  return out;
}

std::string Run(const std::string& op) {
  uint32_t set[4] = {0, 0, 0, 0};
  if (op == "entier") return Text(int64_t(ZRT_ENTIER(Real(2))));
  if (op == "entier-standard") {  // with the unit's exceptions unmasked
    // The argument travels as its two words, so that it never passes
    // through this program's own unit (a signalling NaN would trap here).
    uint64_t bits = std::strcmp(args[2], "snan") == 0 ? 0x7FF0000000000001ull
                                                      : __builtin_bit_cast(uint64_t, Real(2));
    ZRT_InitFPP();
    auto entier = reinterpret_cast<int32_t (*)(uint32_t, uint32_t)>(
        reinterpret_cast<void (*)()>(ZRT_ENTIER));
    return Text(int64_t(entier(uint32_t(bits), uint32_t(bits >> 32))));
  }
  // A power whose result the program then only stores: any trap must come
  // from inside the call, since no real operation follows it.
  if (op == "expcr-stored") {
    ZRT_Complex z = {float(Real(2)), float(Real(3))}, r;
    ZRT__EXPCR(&r, &z, Real(4));
    return "returned";
  }
  if (op == "explr-stored") {
    ZRT_LongComplex z = {Real(2), Real(3)}, r;
    ZRT__EXPLR(&r, &z, Real(4));
    return "returned";
  }
  if (op == "trunci") return Text(int64_t(ZRT_TRUNCI(Real(2), Int(3), Int(4))));
  if (op == "truncc") return Text(int64_t(ZRT_TRUNCC(Real(2), Card(3), Card(4))));
  if (op == "incl") return ZRT_INCL(set, Card(2), uint16_t(Card(3))), Set(set, Card(3));
  if (op == "excl") return ZRT_EXCL(set, Card(2), uint16_t(Card(3))), Set(set, Card(3));
  if (op == "longset")
    return ZRT_LONGSET(set, Card(2), Card(3), uint16_t(Card(4))), Set(set, Card(4));
  if (op == "expri") return Text(ZRT_EXPRI(Real(2), Int(3)));
  if (op == "exprr") return Text(ZRT_EXPRR(Real(2), Real(3)));
  if (op == "explr" || op == "expli") {
    ZRT_LongComplex z = {Real(2), Real(3)}, r;
    if (op == "explr") ZRT__EXPLR(&r, &z, Real(4)); else ZRT__EXPLI(&r, &z, Int(4));
    return Text(r.re) + " " + Text(r.im);
  }
  if (op == "expcr") {
    ZRT_Complex z = {float(Real(2)), float(Real(3))}, r;
    ZRT__EXPCR(&r, &z, Real(4));
    return Text(r.re) + " " + Text(r.im);
  }
  if (op == "arcsinl") return Text(ZRT_arcsinl(Real(2)));
  if (op == "arccoshl") return Text(ZRT_arccoshl(Real(2)));
  if (op == "arctanhl") return Text(ZRT_arctanhl(Real(2)));
  if (op == "coshl") return Text(ZRT_coshl(Real(2)));
  if (op == "cosh") return Text(ZRT_cosh(float(Real(2))));
  if (op == "powl") return Text(ZRT_powl(Real(2), Real(3)));
  return "unknown operation";
}

void Main(int32_t argc, ZRT_ADDRESS argv) {
  args = static_cast<char**>(argv);
  if (argc < 2) ZRT_HALT(2);
  std::string out = Run(args[1]);
  ZRT_StdOutS(out.c_str(), 0);
  ZRT_StdOutN();
}

}  // namespace

int main(int argc, char** argv) { return static_cast<int>(ZRT_StartPosix(Main, argc, argv)); }
