/* Strings: operations on fixed-capacity character arrays.
 *
 * Every string parameter is an open array: the address of its first
 * character, then its capacity N (HIGH + 1). The text ends at the first NUL or
 * at the end of the array; writers store a NUL only when the text is shorter
 * than N and cut text that does not fit. A destination may be the same array
 * as a source. Nothing raises: the Can... predicates tell beforehand whether
 * an operation will be complete. */
#ifndef QUB230M_STRINGS_H
#define QUB230M_STRINGS_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

/* The enumeration CompareResults, one byte. */
typedef uint8_t Strings_CompareResults;
enum { Strings_less = 0, Strings_equal = 1, Strings_greater = 2 };

uint32_t Strings_Length(const char* stringVal, uint32_t stringValN);

void Strings_Assign(const char* source, uint32_t sourceN, char* destination,
                    uint32_t destinationN);
void Strings_Extract(const char* source, uint32_t sourceN, uint32_t startIndex,
                     uint32_t numberToExtract, char* destination, uint32_t destinationN);
void Strings_Delete(char* stringVar, uint32_t stringVarN, uint32_t startIndex,
                    uint32_t numberToDelete);
void Strings_Insert(const char* source, uint32_t sourceN, uint32_t startIndex, char* destination,
                    uint32_t destinationN);
void Strings_Replace(const char* source, uint32_t sourceN, uint32_t startIndex,
                     char* destination, uint32_t destinationN);
void Strings_Append(const char* source, uint32_t sourceN, char* destination,
                    uint32_t destinationN);
void Strings_Concat(const char* source1, uint32_t source1N, const char* source2,
                    uint32_t source2N, char* destination, uint32_t destinationN);
void Strings_Capitalize(char* stringVar, uint32_t stringVarN);

/* The destination is a VAR parameter that is only read. */
ZRT_BOOLEAN Strings_CanAssignAll(uint32_t sourceLength, const char* destination,
                                 uint32_t destinationN);
ZRT_BOOLEAN Strings_CanExtractAll(uint32_t sourceLength, uint32_t startIndex,
                                  uint32_t numberToExtract, const char* destination,
                                  uint32_t destinationN);
ZRT_BOOLEAN Strings_CanDeleteAll(uint32_t stringLength, uint32_t startIndex,
                                 uint32_t numberToDelete);
ZRT_BOOLEAN Strings_CanInsertAll(uint32_t sourceLength, uint32_t startIndex,
                                 const char* destination, uint32_t destinationN);
ZRT_BOOLEAN Strings_CanReplaceAll(uint32_t sourceLength, uint32_t startIndex,
                                  const char* destination, uint32_t destinationN);
ZRT_BOOLEAN Strings_CanAppendAll(uint32_t sourceLength, const char* destination,
                                 uint32_t destinationN);
ZRT_BOOLEAN Strings_CanConcatAll(uint32_t source1Length, uint32_t source2Length,
                                 const char* destination, uint32_t destinationN);

Strings_CompareResults Strings_Compare(const char* stringVal1, uint32_t stringVal1N,
                                       const char* stringVal2, uint32_t stringVal2N);
ZRT_BOOLEAN Strings_Equal(const char* stringVal1, uint32_t stringVal1N, const char* stringVal2,
                          uint32_t stringVal2N);

/* posOfPattern and posOfDifference are written only when something is found. */
void Strings_FindNext(const char* pattern, uint32_t patternN, const char* stringToSearch,
                      uint32_t stringToSearchN, uint32_t startIndex, ZRT_BOOLEAN* patternFound,
                      uint32_t* posOfPattern);
void Strings_FindPrev(const char* pattern, uint32_t patternN, const char* stringToSearch,
                      uint32_t stringToSearchN, uint32_t startIndex, ZRT_BOOLEAN* patternFound,
                      uint32_t* posOfPattern);
void Strings_FindDiff(const char* stringVal1, uint32_t stringVal1N, const char* stringVal2,
                      uint32_t stringVal2N, ZRT_BOOLEAN* differenceFound,
                      uint32_t* posOfDifference);

void Strings_BEGIN(void);

QUB_EXTERN_C_END

#endif
