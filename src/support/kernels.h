// The shared real kernels in extended precision, for the numeric entries
// and the mathematics modules (formulas and their traps: xrMathKernels.cpp).
#pragma once

namespace kernels {

long double ArcSin(long double x);
long double ArcCos(long double x);
long double ArcSinh(long double x);
long double ArcCosh(long double x);
long double ArcTanh(long double x);
long double Sinh(long double x);
long double Cosh(long double x);
long double Tanh(long double x);
long double Pow(long double x, long double y);  // e^(y ln x)

}  // namespace kernels
