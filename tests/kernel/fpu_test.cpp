/*
 * Checks the x87 control word through masked exchanges, then the state of the register stack and
 * flags after a clear.
 */
#include <gtest/gtest.h>

#include "kernel/fpu.h"
#include "qub230m/kernel.h"

namespace {

// Bit 6 of the x87 control word is reserved and always reads as 1.
uint32_t Visible(uint32_t cw) { return cw & ~0x40u; }
uint16_t ControlWord() { return static_cast<uint16_t>(Visible(kernel::ExchangeControlWord(0, 0))); }

TEST(Fpu, InitLoadsTheStandardWordAndExchangeEditsMaskedBits) {
  ZRT_InitFPP();
  EXPECT_EQ(ControlWord(), 0x0332);
  EXPECT_EQ(Visible(kernel::ExchangeControlWord(0x0C00, 0x0C00)), 0x0F32u) << "rounding bits replaced";
  EXPECT_EQ(Visible(kernel::ExchangeControlWord(0xFFFF, 0)), 0x0F32u) << "mask 0 only reads";
  ZRT_ClearFPP();
  EXPECT_EQ(ControlWord(), 0x0F32) << "precision and rounding kept, masks standard";
  // Puts the standard word back, so the changed rounding does not reach later tests in this
  // process.
  kernel::ExchangeControlWord(0x0332, 0xFFFF);
}

TEST(Fpu, ClearEmptiesTheRegisterStackAndPendingFlags) {
  ZRT_InitFPP();
  asm volatile("fld1\n\tfld1" ::: "st", "st(1)");
  ZRT_ClearFPP();
  uint16_t status, tag[14];
  asm volatile("fnstsw %0" : "=m"(status));
  asm volatile("fnstenv %0" : "=m"(tag));
  // The mask leaves out the top two bits, condition code C3 and busy.
  EXPECT_EQ(status & 0x3FFF, 0) << "exception flags and top cleared";
  // In the 28-byte environment the tag word is at byte 8, hence index 4; two set bits mark an
  // empty register.
  EXPECT_EQ(tag[4], 0xFFFF) << "all registers empty";
}

}  // namespace
