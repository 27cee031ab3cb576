/* O2Strings: the string operations of Oberon-2 programs.
 *
 * Strings are open arrays (address, then capacity N); positions and counts
 * are the Oberon-2 INTEGER, 16-bit signed. Unlike Strings, Copy, Append,
 * Insert and Extract keep their result within N - 1 characters and store a
 * NUL; Delete and Replace work within the text as Strings does. Insert,
 * Delete and Replace at positions outside the text, or with counts of 0 or
 * less, do nothing; Extract from there gives the empty string. */
#ifndef QUB230M_O2STRINGS_H
#define QUB230M_O2STRINGS_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

/* Lengths above 32767, which INTEGER cannot hold, are given as 32767. */
int16_t O2Strings_Length(const char* s, uint32_t sN);
void O2Strings_Append(const char* extra, uint32_t extraN, char* dest, uint32_t destN);
void O2Strings_Insert(const char* source, uint32_t sourceN, int16_t pos, char* dest,
                      uint32_t destN);
void O2Strings_Delete(char* s, uint32_t sN, int16_t pos, int16_t n);
void O2Strings_Replace(const char* source, uint32_t sourceN, int16_t pos, char* dest,
                       uint32_t destN);
void O2Strings_Extract(const char* source, uint32_t sourceN, int16_t pos, int16_t n, char* dest,
                       uint32_t destN);
/* First occurrence of pattern in s at or after pos, or -1; a negative pos
 * searches from 0. */
int16_t O2Strings_Pos(const char* pattern, uint32_t patternN, const char* s, uint32_t sN,
                      int16_t pos);
void O2Strings_Cap(char* s, uint32_t sN);

void O2Strings_BEGIN(void);

QUB_EXTERN_C_END

#endif
