/*
 * Checks the string operations and character classes against results written out by hand,
 * including the bytes an operation must leave alone. For the writers, small functions bind an
 * operation's parameters into a callable; a table row pairs it with a capacity, the initial text
 * and the bytes expected afterwards, and qubtest::ExpectCases takes the whole table. Comparisons,
 * searches and classes loop over local tables instead, and the searches preset their output
 * variables with values that no expected result has. The tests share no changing state, so their
 * order does not matter.
 */
#include "qub230m/Strings.h"

#include <gtest/gtest.h>

#include <string_view>

#include "conv/arrays.h"
#include "qub230m/CharClass.h"

namespace {

using namespace std::string_view_literals;
using qubtest::Array;
using qubtest::Lit;
using qubtest::Op;
using qubtest::Open;

// The closure copies the pointer and length of its source, not the characters, so these must
// outlive the table; string literals do. The destination comes later, as the closure's argument.
Op Assign(Open s) {
  return [=](Array& d) { Strings_Assign(s.p, s.n, d.data(), d.size()); };
}
Op Extract(Open s, uint32_t start, uint32_t count) {
  return [=](Array& d) { Strings_Extract(s.p, s.n, start, count, d.data(), d.size()); };
}
// There is no source here: the text in the destination is both input and output.
Op Delete(uint32_t start, uint32_t count) {
  return [=](Array& d) { Strings_Delete(d.data(), d.size(), start, count); };
}
Op Insert(Open s, uint32_t start) {
  return [=](Array& d) { Strings_Insert(s.p, s.n, start, d.data(), d.size()); };
}
Op Replace(Open s, uint32_t start) {
  return [=](Array& d) { Strings_Replace(s.p, s.n, start, d.data(), d.size()); };
}
Op Append(Open s) {
  return [=](Array& d) { Strings_Append(s.p, s.n, d.data(), d.size()); };
}
Op Concat(Open a, Open b) {
  return [=](Array& d) { Strings_Concat(a.p, a.n, b.p, b.n, d.data(), d.size()); };
}

const Open kNoNul = {"abcd", 4};  // a full source array: its text ends with the array

TEST(Strings, AssignAndExtractCutAtTheCapacity) {
  // The columns are a label, the capacity, the text stored beforehand, the operation and the whole
  // array expected afterwards. A '#' marks a place that neither the initial text nor the operation
  // wrote. The sv suffix keeps NULs inside the expected bytes: "abcdef\0#"sv has 8 characters,
  // while a plain pointer would seem to end after 6. An empty result stored over "xyz" changes one
  // byte and gives "\0yz\0".
  qubtest::ExpectCases({
      {"longer than the destination: no NUL", 4, "", Assign(Lit("abcdef")), "abcd"sv},
      {"room: NUL behind the text", 8, "", Assign(Lit("abcdef")), "abcdef\0#"sv},
      {"exactly the capacity: no NUL", 4, "", Assign(Lit("abcd")), "abcd"sv},
      {"one short of it: NUL in the last place", 4, "", Assign(Lit("abc")), "abc\0"sv},
      {"source without NUL", 6, "", Assign(kNoNul), "abcd\0#"sv},
      {"stops at the source's NUL", 6, "xyzxyz", Assign(Lit("ab\0zz")), "ab\0xyz"sv},
      {"empty source", 3, "xyz", Assign(Lit("")), "\0yz"sv},
      {"extract inside", 8, "", Extract(Lit("abcdef"), 2, 3), "cde\0####"sv},
      {"extract cut by the destination", 2, "", Extract(Lit("abcdef"), 2, 3), "cd"sv},
      {"extract to the end of the text", 4, "", Extract(Lit("abcdef"), 4, 100), "ef\0#"sv},
      {"extract from a full array", 4, "", Extract(kNoNul, 1, 9), "bcd\0"sv},
      {"extract nothing", 4, "xyz", Extract(Lit("abcdef"), 1, 0), "\0yz\0"sv},
      {"start at the end of the text", 4, "xyz", Extract(Lit("abcdef"), 6, 1), "\0yz\0"sv},
      {"start behind the NUL", 4, "xyz", Extract(Lit("ab\0zz"), 3, 2), "\0yz\0"sv},
      {"huge start", 4, "xyz", Extract(Lit("abc"), 0xFFFFFFFF, 2), "\0yz\0"sv},
  });
}

TEST(Strings, DeleteInsertAndReplaceKeepTheTextInBounds) {
  // Deleting 2 at 1 from "abcdef" moves "def" to index 1 and puts the NUL at 4, so the old 'f' at
  // 5 remains: "adef\0f". Inserting "XY" at 1 into "abc" makes "aXYbc", of which 4 places keep
  // "aXYb". An insertion may start right at the end of the text, but one position further it
  // changes nothing. Replacing overwrites characters and leaves the length alone: from 2 in "abcd"
  // it stores "XY" of "XYZ", even with a capacity of 8.
  qubtest::ExpectCases({
      {"delete past the end cuts", 4, "abc", Delete(1, 100), "a\0c\0"sv},
      {"delete behind the text", 4, "abc", Delete(5, 1), "abc\0"sv},
      {"delete at the end of the text", 4, "abc", Delete(3, 1), "abc\0"sv},
      {"delete nothing", 4, "abc", Delete(1, 0), "abc\0"sv},
      {"delete inside a full array", 6, "abcdef", Delete(1, 2), "adef\0f"sv},
      {"delete a huge count", 6, "abcdef", Delete(1, 0xFFFFFFFF), "a\0cdef"sv},
      {"insert: the tail is cut first", 4, "abc", Insert(Lit("XY"), 1), "aXYb"sv},
      {"insert behind the text", 4, "abc", Insert(Lit("XY"), 4), "abc\0"sv},
      {"insert at the end, cut", 4, "abc", Insert(Lit("XY"), 3), "abcX"sv},
      {"insert at the end, room", 6, "abc", Insert(Lit("XY"), 3), "abcXY\0"sv},
      {"insert exactly filling", 5, "abc", Insert(Lit("XY"), 0), "XYabc"sv},
      {"insert in front, room", 8, "abc", Insert(Lit("XY"), 0), "XYabc\0##"sv},
      {"then the source is cut", 4, "ab", Insert(Lit("WXYZ"), 1), "aWXY"sv},
      {"insert into a full array", 4, "abcd", Insert(Lit("X"), 4), "abcd"sv},
      {"insert nothing", 4, "abc", Insert(Lit(""), 1), "abc\0"sv},
      {"insert into an empty array", 1, "", Insert(Lit("XY"), 0), "X"sv},
      {"replace stops at the end", 4, "abcd", Replace(Lit("XYZ"), 2), "abXY"sv},
      {"replace never grows", 8, "abcd", Replace(Lit("XYZ"), 2), "abXY\0###"sv},
      {"replace inside", 8, "abcd", Replace(Lit("X"), 1), "aXcd\0###"sv},
      {"replace at the end of the text", 8, "abcd", Replace(Lit("XYZ"), 4), "abcd\0###"sv},
  });
}

TEST(Strings, AppendConcatAndCapitalize) {
  // Capitalizing leaves '{', the code right after 'z', and 0xE9 as they are. The escape \xE9 ends
  // before the next letter because neither z nor Z is a hex digit.
  qubtest::ExpectCases({
      {"append cut, no NUL", 4, "ab", Append(Lit("xyz")), "abxy"sv},
      {"append with room", 8, "ab", Append(Lit("xyz")), "abxyz\0##"sv},
      {"append exactly filling", 5, "ab", Append(Lit("xyz")), "abxyz"sv},
      {"append to a full array", 4, "abcd", Append(Lit("x")), "abcd"sv},
      {"append nothing", 4, "ab", Append(Lit("")), "ab\0#"sv},
      {"concat cut in the second", 4, "", Concat(Lit("abc"), Lit("def")), "abcd"sv},
      {"concat cut in the first", 4, "", Concat(Lit("abcdef"), Lit("gh")), "abcd"sv},
      {"concat exactly filling", 4, "", Concat(Lit("ab"), Lit("cd")), "abcd"sv},
      {"concat with room", 4, "", Concat(Lit("ab"), Lit("c")), "abc\0"sv},
      {"capitalize ASCII only", 6, "aZ{\xE9z",
       [](Array& d) { Strings_Capitalize(d.data(), d.size()); }, "AZ{\xE9Z\0"sv},
      {"capitalize stops at NUL", 5, "ab\0cd"sv,
       [](Array& d) { Strings_Capitalize(d.data(), d.size()); }, "AB\0cd"sv},
  });
}

// Sources are taken by value: a destination that is also a source gives the
// result of a copy.
TEST(Strings, DestinationMayBeASource) {
  // Hands the function the array's own memory, so that it can pass the same pointer and length as
  // source and as destination.
  auto self = [](auto f) { return [f](Array& d) { f(d.data(), d.size()); }; };
  // These rows fail if a writer reads a source it has already overwritten. With "ab" in d,
  // concat("xy", d, d) must give "xyab"; storing "xy" first and reading d afterwards would give
  // "xyxy". Likewise replace(d, 1, d) on "abc" must give "aab", where a plain forward copy would
  // smear the first character into "aaa". The literal "xy" is passed with length 3, its NUL
  // included.
  qubtest::ExpectCases({
      {"concat(d, lit, d)", 8, "ab",
       self([](char* p, uint32_t n) { Strings_Concat(p, n, "xy", 3, p, n); }), "abxy\0###"sv},
      {"concat(lit, d, d)", 8, "ab",
       self([](char* p, uint32_t n) { Strings_Concat("xy", 3, p, n, p, n); }), "xyab\0###"sv},
      {"concat(d, d, d)", 8, "ab",
       self([](char* p, uint32_t n) { Strings_Concat(p, n, p, n, p, n); }), "abab\0###"sv},
      {"concat(lit, d, d) cut", 4, "abc",
       self([](char* p, uint32_t n) { Strings_Concat("xy", 3, p, n, p, n); }), "xyab"sv},
      {"append(d, d)", 8, "abc", self([](char* p, uint32_t n) { Strings_Append(p, n, p, n); }),
       "abcabc\0#"sv},
      {"insert(d, 1, d)", 8, "ab", self([](char* p, uint32_t n) { Strings_Insert(p, n, 1, p, n); }),
       "aabb\0###"sv},
      {"insert(d, 0, d) cut", 3, "ab",
       self([](char* p, uint32_t n) { Strings_Insert(p, n, 0, p, n); }), "aba"sv},
      {"extract(d, 1, 5, d)", 6, "abc",
       self([](char* p, uint32_t n) { Strings_Extract(p, n, 1, 5, p, n); }), "bc\0\0##"sv},
      {"replace(d, 1, d)", 4, "abc",
       self([](char* p, uint32_t n) { Strings_Replace(p, n, 1, p, n); }), "aab\0"sv},
      {"assign(d, d)", 4, "abcd", self([](char* p, uint32_t n) { Strings_Assign(p, n, p, n); }),
       "abcd"sv},
  });
}

// Codes compare as unsigned: 0x80 is greater than 0x7F, though as signed characters the order
// would be reversed. {"ab", 2} has no NUL within its length and still equals "ab", and whatever
// follows a NUL is ignored, so "ab\0x" equals "ab\0y".
TEST(Strings, CompareAndEqualUseUnsignedCodesWithArrayEndAsNul) {
  struct Case {
    Open a, b;
    Strings_CompareResults want;
  } cases[] = {
      {Lit("ab"), Lit("abc"), Strings_less},       {Lit("abc"), Lit("ab"), Strings_greater},
      {Lit("abc"), Lit("abc"), Strings_equal},     {Lit("a\x80"), Lit("a\x7F"), Strings_greater},
      {Lit("\xFF"), Lit("z"), Strings_greater},    {Lit(""), Lit(""), Strings_equal},
      {{"ab", 2}, Lit("ab"), Strings_equal},       {{"ab", 2}, Lit("abc"), Strings_less},
      {Lit("ab\0x"), Lit("ab\0y"), Strings_equal}, {{"", 0}, Lit(""), Strings_equal},
  };
  for (const Case& c : cases) {
    // Built from pointer and length, so a NUL inside the array does not cut the message short.
    std::string what = std::string(c.a.p, c.a.n) + " vs " + std::string(c.b.p, c.b.n);
    EXPECT_EQ(Strings_Compare(c.a.p, c.a.n, c.b.p, c.b.n), c.want) << what;
    EXPECT_EQ(Strings_Equal(c.a.p, c.a.n, c.b.p, c.b.n), c.want == Strings_equal) << what;
  }
}

// Starting value of the position in the search tests. It is larger than any index in their short
// texts, so finding it afterwards shows that a failed search did not write a position.
constexpr uint32_t kUntouched = 777;

TEST(Strings, FindNextAndFindPrev) {
  // For FindNext, start is the first index where a match may begin: "b" in "abcb" is found at 3
  // from 3, but not from 4. For FindPrev it is the last such index: from 2 the match is at 1, and
  // a start of 100 is taken back to the last possible place, 3. An empty pattern is never found,
  // nor is one longer than the text.
  struct Case {
    bool next;
    Open pattern, s;
    uint32_t start;
    bool found;
    uint32_t pos;
  } cases[] = {
      {true, Lit(""), Lit("abc"), 0, false, kUntouched},
      {true, Lit("b"), Lit("abcb"), 2, true, 3},
      {true, Lit("b"), Lit("abcb"), 0, true, 1},
      {true, Lit("b"), Lit("abcb"), 3, true, 3},
      {true, Lit("b"), Lit("abcb"), 4, false, kUntouched},
      {true, Lit("bc"), Lit("abc"), 1, true, 1},
      {true, Lit("abcd"), Lit("abc"), 0, false, kUntouched},
      {true, Lit("c"), Lit("ab\0c"), 0, false, kUntouched},
      {true, {"bc", 2}, {"abcd", 4}, 0, true, 1},
      {false, Lit("b"), Lit("abcb"), 2, true, 1},
      {false, Lit("b"), Lit("abcb"), 100, true, 3},
      {false, Lit("b"), Lit("abcb"), 0, false, kUntouched},
      {false, Lit("ab"), Lit("ab"), 5, true, 0},
      {false, Lit(""), Lit("abc"), 1, false, kUntouched},
      {false, Lit("abcd"), Lit("abc"), 3, false, kUntouched},
  };
  for (const Case& c : cases) {
    // Neither 0 nor 1, so a search that leaves the flag unwritten fails whichever result is
    // expected.
    ZRT_BOOLEAN found = 2;
    uint32_t pos = kUntouched;
    auto find = c.next ? Strings_FindNext : Strings_FindPrev;
    find(c.pattern.p, c.pattern.n, c.s.p, c.s.n, c.start, &found, &pos);
    std::string what = std::string(c.next ? "next " : "prev ") + c.pattern.p + " in " + c.s.p;
    EXPECT_EQ(found, c.found) << what;
    EXPECT_EQ(pos, c.pos) << what;
  }
}

TEST(Strings, FindDiff) {
  // When one text is the beginning of the other, the difference lies at the shorter one's length:
  // "ab" and "abc" differ at 2. Equal texts leave the position unwritten.
  struct Case {
    Open a, b;
    bool found;
    uint32_t pos;
  } cases[] = {
      {Lit("abc"), Lit("abd"), true, 2},         {Lit("abc"), Lit("abc"), false, kUntouched},
      {Lit("ab"), Lit("abc"), true, 2},          {Lit("b"), Lit("a"), true, 0},
      {{"ab", 2}, Lit("ab"), false, kUntouched}, {Lit("ab\0x"), Lit("ab\0y"), false, kUntouched},
  };
  for (const Case& c : cases) {
    ZRT_BOOLEAN found = 2;
    uint32_t pos = kUntouched;
    Strings_FindDiff(c.a.p, c.a.n, c.b.p, c.b.n, &found, &pos);
    EXPECT_EQ(found, c.found) << c.a.p << " vs " << c.b.p;
    EXPECT_EQ(pos, c.pos) << c.a.p << " vs " << c.b.p;
  }
}

// Sums of start and count must not wrap into a TRUE.
TEST(Strings, CanPredicatesDoNotWrap) {
  // A text of 2 in a capacity of 4. In 32 bits 0xFFFFFFFF + 2 is 1 and 0x80000000 + 0x80000000 is
  // 0, sums that would seem to fit in the calls below.
  char d[4] = "ab";
  EXPECT_FALSE(Strings_CanExtractAll(3, 0xFFFFFFFF, 2, d, 4));
  EXPECT_FALSE(Strings_CanDeleteAll(3, 2, 0xFFFFFFFF));
  EXPECT_FALSE(Strings_CanInsertAll(0xFFFFFFFF, 0, d, 4));
  EXPECT_FALSE(Strings_CanReplaceAll(0xFFFFFFFF, 2, d, 4));
  EXPECT_FALSE(Strings_CanAppendAll(0xFFFFFFFF, d, 4));
  EXPECT_FALSE(Strings_CanConcatAll(0x80000000, 0x80000000, d, 4));
  EXPECT_TRUE(Strings_CanConcatAll(2, 2, d, 4));
  // Exactly full still counts as fitting: 2 + 2 = 4.
  EXPECT_TRUE(Strings_CanInsertAll(2, 2, d, 4));
  EXPECT_FALSE(Strings_CanInsertAll(2, 3, d, 4)) << "start behind the text";
}

TEST(CharClass, ClassesOfSelectedCodes) {
  // numeric, letter, upper, lower, control, space
  enum { N = 1, L = 2, U = 4, W = 8, C = 16, S = 32 };
  // The codes sit on both sides of each range's edges, such as '/' and ':' around the digits. Tab
  // is control and space at once, newline is control only, and 127 is neither, while 128 to 159
  // are control again. Letters are ASCII only: 0xC1 and 0xE1 have no class.
  struct Case {
    unsigned code;
    int classes;
  } cases[] = {
      {'0', N}, {'9', N},      {'/', 0},     {':', 0},     {'A', L | U}, {'Z', L | U},
      {'@', 0}, {'[', 0},      {'a', L | W}, {'z', L | W}, {'`', 0},     {'{', 0},
      {' ', S}, {'\t', C | S}, {'\n', C},    {0, C},       {31, C},      {127, 0},
      {128, C}, {150, C},      {159, C},     {160, 0},     {0xC1, 0},    {0xE1, 0},
  };
  for (const Case& c : cases) {
    // Where char is signed, codes from 128 up become negative here, so the class functions must
    // cope with negative arguments.
    char ch = static_cast<char>(c.code);
    // Collecting all six answers in one mask makes a class too many fail just like a missing one.
    int got = (CharClass_IsNumeric(ch) ? N : 0) | (CharClass_IsLetter(ch) ? L : 0) |
              (CharClass_IsUpper(ch) ? U : 0) | (CharClass_IsLower(ch) ? W : 0) |
              (CharClass_IsControl(ch) ? C : 0) | (CharClass_IsWhiteSpace(ch) ? S : 0);
    EXPECT_EQ(got, c.classes) << "code " << c.code;
  }
}

}  // namespace
