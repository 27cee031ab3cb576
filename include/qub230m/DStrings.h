/* DStrings: strings kept in heap arrays that grow as needed.
 *
 * A String is a reference to a traced open array of characters, or NIL: the
 * address of the array's one-dimension dynamic-array descriptor (the address
 * of the characters, then their count). Its text ends at the first NUL or at
 * the end of the array. Arrays come from the typed allocator, are never freed
 * explicitly and are left to the collector once replaced; exhausted memory is
 * the allocator's trap. */
#ifndef QUB230M_DSTRINGS_H
#define QUB230M_DSTRINGS_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

typedef struct QUB_PACKED DStrings_Array {
  char* chars;      /* the characters, a traced object typed zrt_td_null */
  uint32_t length;  /* their count, the array's capacity */
} DStrings_Array;
QUB_STATIC_ASSERT(sizeof(DStrings_Array) == 8, "a one-dimension array descriptor is 8 bytes");

typedef DStrings_Array* DStrings_String;

/* d := a new array of length(str) + 1 characters holding str and a NUL. */
void DStrings_Assign(const char* str, uint32_t strN, DStrings_String* d);
/* Appends str to d's text, in place while d's array has room. */
void DStrings_Append(const char* str, uint32_t strN, DStrings_String* d);

void DStrings_BEGIN(void);

QUB_EXTERN_C_END

#endif
