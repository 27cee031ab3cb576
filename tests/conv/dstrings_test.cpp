#include "qub230m/DStrings.h"

#include <gtest/gtest.h>

#include <string>

#include "conv/arrays.h"
#include "memory/gc_fixture.h"
#include "memory/heap.h"
#include "memory/objheap.h"
#include "qub230m/kernel.h"

namespace {

using qubtest::Lit;
using qubtest::Open;

class DStrings : public ::testing::Test {
 protected:
  void SetUp() override { DStrings_BEGIN(); }

  static std::string Bytes(DStrings_String s) { return std::string(s->chars, s->length); }
  static DStrings_String Assign(Open s) {
    DStrings_String d = nullptr;
    DStrings_Assign(s.p, s.n, &d);
    return d;
  }
};

TEST_F(DStrings, AssignAlwaysTakesANewArrayOfTheTextAndItsNul) {
  struct Case {
    Open s;
    std::string want;
  } cases[] = {
      {Lit("abc"), std::string("abc\0", 4)},
      {Lit(""), std::string(1, '\0')},
      {{"abcd", 4}, std::string("abcd\0", 5)},  // a source without NUL
      {Lit("ab\0zz"), std::string("ab\0", 3)},  // stops at the source's NUL
  };
  for (const Case& c : cases) {
    DStrings_String d = Assign(c.s);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Bytes(d), c.want);
    DStrings_String old = d;
    DStrings_Assign(c.s.p, c.s.n, &d);
    EXPECT_NE(d, old) << "the old array is not reused";
    EXPECT_EQ(Bytes(d), c.want);
  }
}

TEST_F(DStrings, AppendGrowsOnlyWhenTheArrayIsFull) {
  DStrings_String d = nullptr;
  DStrings_Append("ab", 3, &d);  // NIL: as Assign
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Bytes(d), std::string("ab\0", 3));

  d = Assign(Lit("abcd"));
  d->chars[2] = 0;  // text "ab" in an array of 5
  DStrings_String same = d;
  DStrings_Append("xy", 3, &d);
  EXPECT_EQ(d, same) << "room for the text and its NUL: the same array";
  EXPECT_EQ(Bytes(d), std::string("abxy\0", 5));

  d->chars[2] = 0;
  DStrings_Append("xyz", 4, &d);
  EXPECT_NE(d, same) << "no room for the NUL: a larger array";
  EXPECT_EQ(Bytes(d), std::string("abxyz\0", 6));
  EXPECT_EQ(Bytes(same), std::string("ab\0y\0", 5)) << "the old array is left as it was";
}

TEST_F(DStrings, AppendToAnEmptyTextOrFromItself) {
  DStrings_String d = Assign(Lit("abcd"));
  d->chars[0] = 0;
  DStrings_String old = d;
  DStrings_Append("xy", 3, &d);
  EXPECT_NE(d, old) << "an empty text takes a new array, as Assign";
  EXPECT_EQ(Bytes(d), std::string("xy\0", 3));

  d = Assign(Lit("ab"));
  DStrings_Append(d->chars, d->length, &d);
  EXPECT_EQ(Bytes(d), std::string("abab\0", 5));
  DStrings_Append(d->chars, d->length, &d);
  EXPECT_EQ(Bytes(d), std::string("abababab\0", 9));

  d = Assign(Lit("abc"));
  d->chars[3] = 'd';  // a full array without NUL: its text is all of it
  DStrings_Append("e", 2, &d);
  EXPECT_EQ(Bytes(d), std::string("abcde\0", 6));
}

// Dynamic strings are traced objects the collector manages: a one-dimension
// dynamic-array descriptor naming an untyped character array, neither of
// them system or explicit memory, sized for the text and its NUL.
TEST_F(DStrings, ArraysAreTracedHeapObjects) {
  DStrings_String d = Assign(Lit("abc"));
  auto header = [](const void* p) {
    return reinterpret_cast<const heap::Header*>(static_cast<const char*>(p) - 8);
  };
  EXPECT_EQ(ZRT_GET_TD(d), objheap::DynarrType(1));
  EXPECT_EQ(ZRT_GET_TD(d->chars), zrt_td_null);
  for (const void* p : {static_cast<const void*>(d), static_cast<const void*>(d->chars)})
    EXPECT_EQ(heap::Flags(header(p)) & (ZRT_OBJ_SYSTEM | ZRT_OBJ_EXPLICIT), 0u);
  EXPECT_EQ(heap::RequestedSize(header(d->chars)), 4u);
}

}  // namespace

namespace {

// The collector traces a dynamic string through its descriptor: held by a
// module global, the descriptor and its characters survive a collection
// (the arrays an Append replaced do not); dropped, both are freed. The
// module's start-up switches automatic collection on, so it runs before the
// fixture makes the fresh heap: the stacks are not scanned.
class DStringsCollected : public gctest::Collector {
 protected:
  void SetUp() override {
    DStrings_BEGIN();
    Collector::SetUp();
  }
};

TEST_F(DStringsCollected, TextHeldByAGlobalLivesUntilItIsDropped) {
  auto* held = reinterpret_cast<DStrings_String*>(&gctest::roots[0]);
  DStrings_Assign("abc", 3, held);
  DStrings_Append("defgh", 5, held);
  DStrings_Append("ij", 2, held);
  ZRT_COLLECT();
  EXPECT_EQ(std::string((*held)->chars), "abcdefghij");
  EXPECT_EQ(gctest::VerifyLive({{*held}, {(*held)->chars}}), "");
  *held = nullptr;
  ZRT_COLLECT();
  EXPECT_EQ(ZRT_objects, 0u);
}

}  // namespace
