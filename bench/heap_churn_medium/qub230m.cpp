// Workload "heap_churn_medium" through the library's explicit memory.
#include "heap_churn/qub230m.h"

int main(int argc, char** argv) { return churn::library::RunAll(argc, argv, churn::Sizes::kMedium); }
