// The character-array mechanism that Strings, O2Strings and DStrings share.
//
// A string is an array of n characters whose text ends at the first NUL or
// at the end of the array. Writers store a NUL only when the text is shorter
// than the array, and cut what does not fit. Sources are taken by value:
// each routine measures its sources before it writes and orders its moves so
// that a destination which is the same array as a source gives the result of
// a copy. (Arrays that overlap only in part, which the languages cannot
// express, give an unspecified text, never a write outside the destination.)
//
// Counts and positions are 32-bit and never wrap: a start beyond the text
// does nothing, a count beyond the text reaches its end.
#pragma once
#include <cstdint>

namespace text {

// Index of the first NUL among the n characters of s, or n.
uint32_t Length(const char* s, uint32_t n);

// Stores `len` characters of src at dst and a NUL behind them when the
// array of dstN characters has room. pre: len <= dstN.
void Store(char* dst, uint32_t dstN, const char* src, uint32_t len);

// Copies at most `count` characters of src's text from start on, and no
// more than `cap` characters in all, to dst; NUL behind them when there is
// room. A start at or beyond the end of the text gives an empty result.
// pre: cap <= dstN.
void Extract(const char* src, uint32_t srcN, uint32_t start, uint32_t count, char* dst,
             uint32_t dstN, uint32_t cap);

// Appends as much of src's text to dst's as lets the whole stay within
// `cap` characters (a longer text in dst is first cut to cap); NUL behind
// it when there is room. pre: cap <= dstN.
void Append(const char* src, uint32_t srcN, char* dst, uint32_t dstN, uint32_t cap);

// Inserts the text of src at start into dst, whose text may grow to at most
// `cap` characters (cap = dstN for Strings, dstN - 1 for O2Strings); the
// tail behind the insertion point loses its last characters first, then the
// source. Nothing happens when src is empty, start is beyond dst's text or
// start >= cap. pre: cap <= dstN.
void Insert(const char* src, uint32_t srcN, uint32_t start, char* dst, uint32_t dstN, uint32_t cap);

// Removes `count` characters at start; nothing when count is 0 or start is
// at or beyond the end of the text.
void Delete(char* s, uint32_t n, uint32_t start, uint32_t count);

// Overwrites dst's text from start with src's text, never past dst's
// current end; nothing when start is at or beyond that end.
void Replace(const char* src, uint32_t srcN, uint32_t start, char* dst, uint32_t dstN);

// Changes "a".."z" to "A".."Z" up to the end of the text.
void Capitalize(char* s, uint32_t n);

// -1, 0 or 1: character by character as unsigned codes, the end of an
// array counting as NUL.
int Compare(const char* a, uint32_t aN, const char* b, uint32_t bN);

// Position of the first occurrence of the p characters of pattern in the t
// characters of s at or after start, or -1 (also when p is 0 or
// start > t - p).
int64_t FindNext(const char* pattern, uint32_t p, const char* s, uint32_t t, uint32_t start);

}  // namespace text
