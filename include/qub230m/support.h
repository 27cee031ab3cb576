/* Language support operations: the entries compiled code calls for what it
 * does not expand inline (word shifts and rotations, sets above 32
 * elements, 64-bit integers, string primitives, powers, real-to-whole
 * conversions) and the shared real kernels of the mathematics modules.
 * Every entry is a leaf without state; failures are traps. */
#ifndef QUB230M_SUPPORT_H
#define QUB230M_SUPPORT_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

/* 64-bit integer as compiled code stores it: two's complement, the high
 * word first. Value parameters travel by address. */
typedef struct QUB_PACKED ZRT_Int64 {
  uint32_t high;
  uint32_t low;
} ZRT_Int64;
QUB_STATIC_ASSERT(sizeof(ZRT_Int64) == 8, "64-bit integer is two words");
QUB_STATIC_ASSERT(offsetof(ZRT_Int64, low) == 4, "low word second");

/* COMPLEX and LONGCOMPLEX: real part first. */
typedef struct QUB_PACKED ZRT_Complex {
  float re, im;
} ZRT_Complex;
QUB_STATIC_ASSERT(sizeof(ZRT_Complex) == 8, "COMPLEX is two REALs");

typedef struct QUB_PACKED ZRT_LongComplex {
  double re, im;
} ZRT_LongComplex;
QUB_STATIC_ASSERT(sizeof(ZRT_LongComplex) == 16, "LONGCOMPLEX is two LONGREALs");
QUB_STATIC_ASSERT(offsetof(ZRT_LongComplex, im) == 8, "imaginary part second");

/* Word shifts and rotations --------------------------------------------
 * bits (1..32) is the width of the value; x is first cut to its low bits. */
int32_t ZRT_ASH(int32_t x, int32_t n);                 /* n >= 0 left, else arithmetic right */
uint32_t ZRT_LSH(uint32_t x, uint32_t bits, int32_t n); /* logical, 0 once |n| >= bits */
uint32_t ZRT_ROT(uint32_t x, uint32_t bits, int32_t n); /* n >= 0 left, else right */

/* Sets of more than 32 elements ----------------------------------------
 * A set of n elements (n < 65536) is ceil(n / 32) words; element e is bit
 * e MOD 32 of word e DIV 32. Bits of the last word from n on are not
 * elements: readers ignore them, the shifting writers clear them. w is a
 * number of words. An element outside 0 .. n - 1 is trap 1. */
void ZRT_AND(uint32_t* d, const uint32_t* a, const uint32_t* b, uint16_t w);
void ZRT_OR(uint32_t* d, const uint32_t* a, const uint32_t* b, uint16_t w);
void ZRT_XOR(uint32_t* d, const uint32_t* a, const uint32_t* b, uint16_t w);
void ZRT_BIC(uint32_t* d, const uint32_t* a, const uint32_t* b, uint16_t w); /* a AND NOT b */
void ZRT_COMPLEMENT(uint32_t* d, const uint32_t* a, uint16_t w);
void ZRT_INCL(uint32_t* set, uint32_t e, uint16_t n);
void ZRT_EXCL(uint32_t* set, uint32_t e, uint16_t n);
void ZRT_LONGSET(uint32_t* set, uint32_t lo, uint32_t hi, uint16_t n); /* includes lo .. hi */
ZRT_BOOLEAN ZRT_SET_EQU(const uint32_t* a, const uint32_t* b, uint16_t n);
ZRT_BOOLEAN ZRT_SET_LEQ(const uint32_t* a, const uint32_t* b, uint16_t n); /* a subset of b */
void ZRT_LSHL(uint32_t* d, const uint32_t* a, uint16_t n, int32_t k);      /* e -> e + k */
void ZRT_ROTL(uint32_t* d, const uint32_t* a, uint16_t n, int32_t k);      /* e -> (e + k) MOD n */

/* 64-bit integers ------------------------------------------------------
 * A BOOLEAN result reports overflow; nothing here traps. */
void ZRT_INTTO64(ZRT_Int64* r, int32_t i);
void ZRT_CARDTO64(ZRT_Int64* r, uint32_t u);
ZRT_BOOLEAN ZRT_64TOINT(int32_t* i, const ZRT_Int64* x);   /* TRUE: outside INTEGER */
ZRT_BOOLEAN ZRT_64TOCARD(uint32_t* u, const ZRT_Int64* x); /* TRUE: high word not 0 */
ZRT_BOOLEAN ZRT_IsNeg64(const ZRT_Int64* x);
int32_t ZRT_CMP64(const ZRT_Int64* x, const ZRT_Int64* y);  /* -1, 0, 1, signed */
ZRT_BOOLEAN ZRT_ADD64(ZRT_Int64* r, const ZRT_Int64* x, const ZRT_Int64* y);
ZRT_BOOLEAN ZRT_UnMinus64(ZRT_Int64* r, const ZRT_Int64* x); /* TRUE, r untouched: -2^63 */
void ZRT_MUL64(ZRT_Int64* r, int32_t i, uint32_t u);           /* exact */

/* Strings and memory ---------------------------------------------------
 * A string is a character array of the given size; its text ends at the
 * first NUL or at the end of the array. */
uint32_t ZRT_LENGTH(const char* s, uint32_t size);
int32_t ZRT_STRCMP_PROC(const char* a, uint32_t sizeA, const char* b, uint32_t sizeB);
void ZRT_COPY(const char* src, uint32_t srcSize, char* dst, uint32_t dstSize);
char ZRT_CAP(char ch);
void ZRT_MEMSET(ZRT_ADDRESS address, uint8_t byte, uint32_t n);

/* Real-to-whole conversions (trap 1 outside the range) ----------------- */
int32_t ZRT_ENTIER(double x);                           /* floor; x in INTEGER */
int32_t ZRT_TRUNCI(double x, int32_t lo, int32_t hi);   /* toward 0; lo-0.5 <= x <= hi+0.5 */
uint32_t ZRT_TRUNCC(double x, uint32_t lo, uint32_t hi);

/* Powers ---------------------------------------------------------------
 * Computed on the x87 unit in its standard state: undefined arguments
 * surface as trap 7 (invalid, overflow) or 8 (zero divide, log of 0). */
double ZRT_EXPRI(double x, int32_t n);
double ZRT_EXPRR(double x, double y);
void ZRT__EXPCI(ZRT_Complex* r, const ZRT_Complex* z, int32_t n);
void ZRT__EXPCR(ZRT_Complex* r, const ZRT_Complex* z, double y);
void ZRT__EXPLI(ZRT_LongComplex* r, const ZRT_LongComplex* z, int32_t n);
void ZRT__EXPLR(ZRT_LongComplex* r, const ZRT_LongComplex* z, double y);

/* Shared real kernels of the mathematics modules: REAL forms, and LONGREAL
 * forms ending in "l". */
float ZRT_arcsin(float x);
double ZRT_arcsinl(double x);
float ZRT_arccos(float x);
double ZRT_arccosl(double x);
float ZRT_arcsinh(float x);
double ZRT_arcsinhl(double x);
float ZRT_arccosh(float x);
double ZRT_arccoshl(double x);
float ZRT_arctanh(float x);
double ZRT_arctanhl(double x);
float ZRT_sinh(float x);
double ZRT_sinhl(double x);
float ZRT_cosh(float x);
double ZRT_coshl(double x);
float ZRT_tanh(float x);
double ZRT_tanhl(double x);
float ZRT_pow(float x, float y);  /* e^(y ln x) */
double ZRT_powl(double x, double y);

QUB_EXTERN_C_END

#endif
