// The x87 unit in the library's standard state: control word 0332H leaves
// invalid operation, zero divide and overflow unmasked (they trap), masks
// denormal, underflow and precision, selects 64-bit significands and
// rounding to nearest.
#pragma once
#include <cstdint>

namespace kernel {

constexpr uint16_t kStandardControlWord = 0x0332;

// Control-word exchange: with mask 0 only reads; otherwise the bits of mask
// are replaced by those of value. Returns the control word, zero-extended.
uint32_t ExchangeControlWord(uint32_t value, uint32_t mask);

}  // namespace kernel
