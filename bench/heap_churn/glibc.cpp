// Workload "heap churn" through the C library's malloc and free.
#include "heap_churn/glibc.h"

int main() { return churn::glibc::RunAll(churn::Sizes::kMixed); }
