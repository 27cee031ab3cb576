// Workload "heap_churn_medium" through mimalloc.
#include "heap_churn/mimalloc.h"

int main() { return churn::mimalloc::RunAll(churn::Sizes::kMedium); }
