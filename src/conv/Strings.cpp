// Strings: the ISO operations on fixed-capacity character arrays, and the
// text:: mechanism (text.h) that O2Strings and DStrings share with them.
//
// No operation raises or reports: what does not fit is cut at the capacity,
// positions outside the text do nothing. The Can... predicates tell callers
// beforehand whether an operation will be complete; their sums are taken in
// 64 bits, so a huge start or count cannot wrap into a false TRUE.
#include "qub230m/Strings.h"

#include <cstring>

#include "conv/text.h"
#include "kernel/body.h"
#include "qub230m/support.h"
#include "qub230m/kernel.h"

namespace text {

// Length and comparison are the language's own operations.
uint32_t Length(const char* s, uint32_t n) { return ZRT_LENGTH(s, n); }

void Store(char* dst, uint32_t dstN, const char* src, uint32_t len) {
  std::memmove(dst, src, len);
  if (len < dstN) dst[len] = 0;
}

void Extract(const char* src, uint32_t srcN, uint32_t start, uint32_t count, char* dst,
             uint32_t dstN, uint32_t cap) {
  uint32_t len = Length(src, srcN);
  uint32_t k = start < len ? len - start : 0;
  if (k > count) k = count;
  if (k > cap) k = cap;
  Store(dst, dstN, src + (k != 0 ? start : 0), k);
}

void Append(const char* src, uint32_t srcN, char* dst, uint32_t dstN, uint32_t cap) {
  uint32_t l = Length(dst, dstN);
  if (l > cap) l = cap;
  uint32_t k = Length(src, srcN);
  if (k > cap - l) k = cap - l;
  Store(dst + l, dstN - l, src, k);
}

// The tail moves first: for src == dst the source text lies in front of the
// tail's new place, so it is still intact when it is copied in.
void Insert(const char* src, uint32_t srcN, uint32_t start, char* dst, uint32_t dstN,
            uint32_t cap) {
  uint32_t s = Length(src, srcN);
  uint32_t d = Length(dst, dstN);
  if (s == 0 || start > d || start >= cap) return;
  uint32_t n = s < cap - start ? s : cap - start;
  uint32_t t = d - start;
  uint32_t room = cap - start - n;
  if (t > room) t = room;
  std::memmove(dst + start + n, dst + start, t);
  std::memmove(dst + start, src, n);
  if (start + n + t < dstN) dst[start + n + t] = 0;
}

void Delete(char* s, uint32_t n, uint32_t start, uint32_t count) {
  uint32_t len = Length(s, n);
  if (count == 0 || start >= len) return;
  if (count >= len - start) {
    s[start] = 0;
    return;
  }
  std::memmove(s + start, s + start + count, len - start - count);
  s[len - count] = 0;
}

void Replace(const char* src, uint32_t srcN, uint32_t start, char* dst, uint32_t dstN) {
  uint32_t d = Length(dst, dstN);
  if (start >= d) return;
  uint32_t k = Length(src, srcN);
  if (k > d - start) k = d - start;
  std::memmove(dst + start, src, k);
}

void Capitalize(char* s, uint32_t n) {
  for (uint32_t i = 0; i < n && s[i] != 0; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = static_cast<char>(s[i] - ('a' - 'A'));
}

int Compare(const char* a, uint32_t aN, const char* b, uint32_t bN) {
  return ZRT_STRCMP_PROC(a, aN, b, bN);
}

int64_t FindNext(const char* pattern, uint32_t p, const char* s, uint32_t t, uint32_t start) {
  if (p == 0 || p > t || start > t - p) return -1;
  for (uint32_t i = start; i <= t - p; ++i)
    if (std::memcmp(s + i, pattern, p) == 0) return i;
  return -1;
}

}  // namespace text

namespace {

uint8_t onceStrings;

inline uint64_t Sum(uint32_t a, uint32_t b) { return uint64_t{a} + b; }

}  // namespace

extern "C" {

uint32_t Strings_Length(const char* s, uint32_t sN) { return text::Length(s, sN); }

void Strings_Assign(const char* source, uint32_t sourceN, char* destination,
                    uint32_t destinationN) {
  uint32_t k = text::Length(source, sourceN);
  text::Store(destination, destinationN, source, k < destinationN ? k : destinationN);
}

void Strings_Extract(const char* source, uint32_t sourceN, uint32_t startIndex,
                     uint32_t numberToExtract, char* destination, uint32_t destinationN) {
  text::Extract(source, sourceN, startIndex, numberToExtract, destination, destinationN,
                destinationN);
}

void Strings_Delete(char* stringVar, uint32_t stringVarN, uint32_t startIndex,
                    uint32_t numberToDelete) {
  text::Delete(stringVar, stringVarN, startIndex, numberToDelete);
}

void Strings_Insert(const char* source, uint32_t sourceN, uint32_t startIndex, char* destination,
                    uint32_t destinationN) {
  text::Insert(source, sourceN, startIndex, destination, destinationN, destinationN);
}

void Strings_Replace(const char* source, uint32_t sourceN, uint32_t startIndex, char* destination,
                     uint32_t destinationN) {
  text::Replace(source, sourceN, startIndex, destination, destinationN);
}

void Strings_Append(const char* source, uint32_t sourceN, char* destination,
                    uint32_t destinationN) {
  text::Append(source, sourceN, destination, destinationN, destinationN);
}

// Assign(source1) then Append(source2), with source2 placed first: when
// either source is the destination, neither is overwritten before it is read.
void Strings_Concat(const char* source1, uint32_t source1N, const char* source2, uint32_t source2N,
                    char* destination, uint32_t destinationN) {
  uint32_t k1 = text::Length(source1, source1N);
  uint32_t k2 = text::Length(source2, source2N);
  if (k1 > destinationN) k1 = destinationN;
  if (k2 > destinationN - k1) k2 = destinationN - k1;
  text::Store(destination + k1, destinationN - k1, source2, k2);
  std::memmove(destination, source1, k1);
}

void Strings_Capitalize(char* stringVar, uint32_t stringVarN) {
  text::Capitalize(stringVar, stringVarN);
}

ZRT_BOOLEAN Strings_CanAssignAll(uint32_t sourceLength, const char*, uint32_t destinationN) {
  return destinationN >= sourceLength;
}

ZRT_BOOLEAN Strings_CanExtractAll(uint32_t sourceLength, uint32_t startIndex,
                                  uint32_t numberToExtract, const char*, uint32_t destinationN) {
  return sourceLength >= Sum(startIndex, numberToExtract) && destinationN >= numberToExtract;
}

ZRT_BOOLEAN Strings_CanDeleteAll(uint32_t stringLength, uint32_t startIndex,
                                 uint32_t numberToDelete) {
  return stringLength >= Sum(startIndex, numberToDelete);
}

ZRT_BOOLEAN Strings_CanInsertAll(uint32_t sourceLength, uint32_t startIndex,
                                 const char* destination, uint32_t destinationN) {
  uint32_t d = text::Length(destination, destinationN);
  return startIndex <= d && destinationN >= Sum(d, sourceLength);
}

ZRT_BOOLEAN Strings_CanReplaceAll(uint32_t sourceLength, uint32_t startIndex,
                                  const char* destination, uint32_t destinationN) {
  return text::Length(destination, destinationN) >= Sum(sourceLength, startIndex);
}

ZRT_BOOLEAN Strings_CanAppendAll(uint32_t sourceLength, const char* destination,
                                 uint32_t destinationN) {
  return destinationN >= Sum(text::Length(destination, destinationN), sourceLength);
}

ZRT_BOOLEAN Strings_CanConcatAll(uint32_t source1Length, uint32_t source2Length, const char*,
                                 uint32_t destinationN) {
  return destinationN >= Sum(source1Length, source2Length);
}

Strings_CompareResults Strings_Compare(const char* s1, uint32_t s1N, const char* s2, uint32_t s2N) {
  return static_cast<Strings_CompareResults>(text::Compare(s1, s1N, s2, s2N) + 1);
}

ZRT_BOOLEAN Strings_Equal(const char* s1, uint32_t s1N, const char* s2, uint32_t s2N) {
  return text::Compare(s1, s1N, s2, s2N) == 0;
}

void Strings_FindNext(const char* pattern, uint32_t patternN, const char* stringToSearch,
                      uint32_t stringToSearchN, uint32_t startIndex, ZRT_BOOLEAN* patternFound,
                      uint32_t* posOfPattern) {
  int64_t at = text::FindNext(pattern, text::Length(pattern, patternN), stringToSearch,
                              text::Length(stringToSearch, stringToSearchN), startIndex);
  *patternFound = at >= 0;
  if (at >= 0) *posOfPattern = static_cast<uint32_t>(at);
}

void Strings_FindPrev(const char* pattern, uint32_t patternN, const char* stringToSearch,
                      uint32_t stringToSearchN, uint32_t startIndex, ZRT_BOOLEAN* patternFound,
                      uint32_t* posOfPattern) {
  uint32_t p = text::Length(pattern, patternN);
  uint32_t t = text::Length(stringToSearch, stringToSearchN);
  *patternFound = 0;
  if (p == 0 || p > t) return;
  for (uint32_t i = startIndex < t - p ? startIndex : t - p;; --i) {
    if (std::memcmp(stringToSearch + i, pattern, p) == 0) {
      *patternFound = 1;
      *posOfPattern = i;
      return;
    }
    if (i == 0) return;
  }
}

void Strings_FindDiff(const char* s1, uint32_t s1N, const char* s2, uint32_t s2N,
                      ZRT_BOOLEAN* differenceFound, uint32_t* posOfDifference) {
  *differenceFound = 0;
  for (uint32_t i = 0;; ++i) {
    char c1 = i < s1N ? s1[i] : 0;
    char c2 = i < s2N ? s2[i] : 0;
    if (c1 != c2) {
      *differenceFound = 1;
      *posOfDifference = i;
      return;
    }
    if (c1 == 0) return;
  }
}

void Strings_BEGIN(void) { kernel::EnterBody(onceStrings); }

}  // extern "C"
