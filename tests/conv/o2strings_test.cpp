/*
 * Checks the O2Strings procedures against tables of small arrays. The helpers wrap each writer in
 * an Op that ExpectCases applies to a fresh array, comparing every byte of the capacity
 * afterwards, including those behind the NUL, and then the guard bytes. Pos and Length return
 * values instead of writing, so they are compared directly, with a 40000-character text for
 * results that do not fit the 16-bit type.
 */
#include "qub230m/O2Strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "conv/arrays.h"

namespace {

using namespace std::string_view_literals;
using qubtest::Array;
using qubtest::Lit;
using qubtest::Op;
using qubtest::Open;

// The Op runs later, inside ExpectCases. It copies the pointer and count but not the characters,
// so the source must outlive it, as a literal does.
Op Append(Open s) {
  return [=](Array& d) { O2Strings_Append(s.p, s.n, d.data(), d.size()); };
}
Op Insert(Open s, int16_t pos) {
  return [=](Array& d) { O2Strings_Insert(s.p, s.n, pos, d.data(), d.size()); };
}
Op Delete(int16_t pos, int16_t n) {
  return [=](Array& d) { O2Strings_Delete(d.data(), d.size(), pos, n); };
}
Op Replace(Open s, int16_t pos) {
  return [=](Array& d) { O2Strings_Replace(s.p, s.n, pos, d.data(), d.size()); };
}
Op Extract(Open s, int16_t pos, int16_t n) {
  return [=](Array& d) { O2Strings_Extract(s.p, s.n, pos, n, d.data(), d.size()); };
}

// Every writer keeps room for the NUL and always stores it.
TEST(O2Strings, WritersAlwaysEndWithNul) {
  // Expected values spell out the whole capacity, so bytes an operation leaves alone show up too.
  // Deleting 2 at 1 from "abcde" moves "de" and its NUL down to index 1, giving "ade", NUL, and
  // then the old 'e' and NUL. The sv suffix is needed because a plain literal would end at the
  // first NUL.
  qubtest::ExpectCases({
      {"append cut one short of the capacity", 4, "ab", Append(Lit("xyz")), "abx\0"sv},
      {"append with room", 8, "ab", Append(Lit("xyz")), "abxyz\0##"sv},
      {"append to a full array cuts it", 4, "abcd", Append(Lit("x")), "abc\0"sv},
      {"append nothing", 4, "ab", Append(Lit("")), "ab\0#"sv},
      {"append(d, d)", 6, "ab",
       [](Array& d) { O2Strings_Append(d.data(), d.size(), d.data(), d.size()); }, "abab\0#"sv},
      {"insert: the tail is cut first", 4, "abc", Insert(Lit("XY"), 1), "aXY\0"sv},
      {"insert with room", 8, "ab", Insert(Lit("XY"), 1), "aXYb\0###"sv},
      {"insert at the end", 4, "ab", Insert(Lit("XY"), 2), "abX\0"sv},
      {"insert where only the NUL fits", 4, "abc", Insert(Lit("XY"), 3), "abc\0"sv},
      {"insert behind the text", 4, "ab", Insert(Lit("XY"), 3), "ab\0#"sv},
      {"insert into a full array at N - 1", 4, "abcd", Insert(Lit("X"), 3), "abc\0"sv},
      {"insert into a full array at N", 4, "abcd", Insert(Lit("X"), 4), "abc\0"sv},
      {"insert into a full array of one", 1, "x", Insert(Lit("X"), 1), "\0"sv},
      {"insert at a negative position", 4, "ab", Insert(Lit("XY"), -1), "ab\0#"sv},
      {"insert nothing", 4, "ab", Insert(Lit(""), 0), "ab\0#"sv},
      {"delete past the end cuts", 4, "abc", Delete(1, 100), "a\0c\0"sv},
      {"delete inside", 6, "abcde", Delete(1, 2), "ade\0e\0"sv},
      {"delete at a negative position", 4, "abc", Delete(-1, 1), "abc\0"sv},
      {"delete a negative count", 4, "abc", Delete(1, -1), "abc\0"sv},
      {"delete nothing", 4, "abc", Delete(1, 0), "abc\0"sv},
      {"delete behind the text", 4, "abc", Delete(3, 1), "abc\0"sv},
      {"replace never grows", 8, "abcd", Replace(Lit("XYZ"), 2), "abXY\0###"sv},
      {"replace at a negative position", 8, "abcd", Replace(Lit("XYZ"), -2), "abcd\0###"sv},
      {"extract", 8, "", Extract(Lit("abcdef"), 1, 3), "bcd\0####"sv},
      {"extract cut one short of the capacity", 3, "", Extract(Lit("abcdef"), 1, 3), "bc\0"sv},
      {"extract to the end of the text", 8, "", Extract(Lit("abcdef"), 4, 9), "ef\0#####"sv},
      {"extract from a full array", 8, "", Extract({"abcd", 4}, 2, 9), "cd\0#####"sv},
      {"extract at a negative position", 3, "xy", Extract(Lit("abc"), -1, 2), "\0y\0"sv},
      {"extract a negative count", 3, "xy", Extract(Lit("abc"), 0, -1), "\0y\0"sv},
      {"extract behind the text", 3, "xy", Extract(Lit("ab\0zz"), 3, 2), "\0y\0"sv},
      {"extract nothing", 3, "xy", Extract(Lit("abc"), 1, 0), "\0y\0"sv},
      {"cap", 6, "aZ{\xE9z", [](Array& d) { O2Strings_Cap(d.data(), d.size()); }, "AZ{\xE9Z\0"sv},
      {"cap stops at the NUL", 6, "ab\0cd"sv,
       [](Array& d) { O2Strings_Cap(d.data(), d.size()); }, "AB\0cd\0"sv},
  });
}

TEST(O2Strings, PosFindsTheFirstOccurrenceAtOrAfterPos) {
  // Lit counts the NUL, but the search goes by the text. "cb" in "abcb" from 2 is the last start
  // that can match, 4 - 2 = 2.
  struct Case {
    Open pattern, s;
    int16_t pos, want;
  } cases[] = {
      {Lit("b"), Lit("abcb"), 0, 1},
      {Lit("b"), Lit("abcb"), 2, 3},
      {Lit("cb"), Lit("abcb"), 2, 2},
      {Lit("b"), Lit("abcb"), 4, -1},    // pos > length(s) - length(pattern)
      {Lit(""), Lit("abc"), 0, -1},      // empty pattern
      {Lit("abcd"), Lit("abc"), 0, -1},  // longer than s
      {Lit("x"), Lit("abc"), 0, -1},     // not found
      {Lit("c"), Lit("ab\0c"), 0, -1},   // behind the NUL
      {Lit("b"), Lit("abcb"), -5, 1},    // a negative start searches from 0
      {Lit("a"), Lit("abcb"), -32768, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(O2Strings_Pos(c.pattern.p, c.pattern.n, c.s.p, c.s.n, c.pos), c.want)
        << c.pattern.p << " in " << c.s.p << " from " << c.pos;
}

// INTEGER is 16-bit: what it cannot hold is not passed off as a position.
TEST(O2Strings, ResultsBeyondIntegerRange) {
  // The vector has no NUL, so its text is all 40000 characters and the length is held at 32767.
  std::vector<char> s(40000, 'a');
  // The one match is at 39999, beyond 32767, so Pos answers -1 as if nothing were found.
  s.back() = 'b';
  EXPECT_EQ(O2Strings_Length(s.data(), 40000), 32767);
  EXPECT_EQ(O2Strings_Pos("b", 2, s.data(), 40000, 0), -1);
  // A nearer match at 100 fits the result type, so the size of the text alone does not make the
  // search fail.
  s[100] = 'b';
  EXPECT_EQ(O2Strings_Pos("b", 2, s.data(), 40000, 0), 100);
  EXPECT_EQ(O2Strings_Length("abc", 4), 3);
  // Four characters with no NUL among them: the count itself ends the text.
  EXPECT_EQ(O2Strings_Length("abcd", 4), 4);
}

}  // namespace
