/* Basic types of the binding contract between compiled code and the
 * run-time library (i386, cdecl). Usable from C and C++. */
#ifndef QUB230M_TYPES_H
#define QUB230M_TYPES_H

#include <stddef.h>
#include <stdint.h>

/* Everything declared between these marks is part of the exported ABI: C
 * linkage and default visibility (the library builds with hidden
 * visibility; its version script is the list of what leaves it). */
#ifdef __cplusplus
#define QUB_EXTERN_C_BEGIN extern "C" { _Pragma("GCC visibility push(default)")
#define QUB_EXTERN_C_END _Pragma("GCC visibility pop") }
#define QUB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define QUB_NORETURN [[noreturn]]
#else
#define QUB_EXTERN_C_BEGIN _Pragma("GCC visibility push(default)")
#define QUB_EXTERN_C_END _Pragma("GCC visibility pop")
#define QUB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define QUB_NORETURN _Noreturn
#endif

/* Records shared with compiled code: fields in order, no padding. */
#define QUB_PACKED __attribute__((packed))
#define QUB_RETURNS_TWICE __attribute__((returns_twice))

typedef uint8_t ZRT_BOOLEAN;     /* 0 or 1; results in AL */
typedef int32_t ZRT_INTEGER;
typedef uint32_t ZRT_CARDINAL;
typedef void* ZRT_ADDRESS;
typedef uint32_t ZRT_BITSET;     /* element e is bit e */
typedef void (*ZRT_PROC)(void);  /* parameterless procedure; NIL is NULL */

#endif
