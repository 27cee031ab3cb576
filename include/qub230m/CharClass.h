/* CharClass: character classes. Only 7-bit codes are letters, digits or
 * white space; a control character is one whose low seven bits are below 32
 * (0 to 31 and 128 to 159), so 127 is not one. */
#ifndef QUB230M_CHARCLASS_H
#define QUB230M_CHARCLASS_H

#include "qub230m/types.h"

QUB_EXTERN_C_BEGIN

ZRT_BOOLEAN CharClass_IsNumeric(char ch);    /* "0".."9" */
ZRT_BOOLEAN CharClass_IsLetter(char ch);     /* "A".."Z", "a".."z" */
ZRT_BOOLEAN CharClass_IsUpper(char ch);      /* "A".."Z" */
ZRT_BOOLEAN CharClass_IsLower(char ch);      /* "a".."z" */
ZRT_BOOLEAN CharClass_IsControl(char ch);
ZRT_BOOLEAN CharClass_IsWhiteSpace(char ch); /* space and horizontal tab only */

void CharClass_BEGIN(void);

QUB_EXTERN_C_END

#endif
