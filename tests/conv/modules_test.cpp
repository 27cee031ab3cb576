#include <gtest/gtest.h>

#include <cstring>

#include "qub230m/qub230m.h"

namespace {

int Registered(const char* name, const ZRT_ModuleDesc** found = nullptr) {
  int n = 0;
  for (const ZRT_ModuleDesc* m = ZRT_MODULES; m != nullptr; m = m->next) {
    if (m->name == nullptr || std::strcmp(m->name, name) != 0) continue;
    ++n;
    if (found != nullptr) *found = m;
  }
  return n;
}

// Bodies run once; only the modules that have a descriptor register one, and
// theirs describe no globals, commands or types.
TEST(ConvModules, BodiesRunOnceAndRegisterTheirDescriptors) {
  for (int i = 0; i < 2; ++i) {
    Strings_BEGIN();
    CharClass_BEGIN();
    O2Strings_BEGIN();
    DStrings_BEGIN();
  }
  EXPECT_EQ(Registered("Strings"), 0);
  EXPECT_EQ(Registered("CharClass"), 0);
  for (const char* name : {"O2Strings", "DStrings"}) {
    const ZRT_ModuleDesc* m = nullptr;
    ASSERT_EQ(Registered(name, &m), 1) << name;
    EXPECT_EQ(m->globals[0], uint32_t{ZRT_PL_END}) << name;
    EXPECT_EQ(m->commands[0], nullptr) << name;
    EXPECT_EQ(m->commandNames[0], nullptr) << name;
    EXPECT_EQ(m->types, nullptr) << name;
  }
}

}  // namespace
