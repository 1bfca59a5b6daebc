/* vesk.h: the interpreter's shared header.
 *
 * Every interpreter unit and every extension includes this one file. It
 * fixes the basic integer types of the data model, forward-declares the
 * records every subsystem passes around, and then pulls in each
 * subsystem's own header. Exported functions and VK_ globals have C
 * linkage: extensions resolve them by name from the vesk program. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <cstring>

#include "vkconfig.h"

typedef int8_t    I8;
typedef uint8_t   U8;
typedef int16_t   I16;
typedef uint16_t  U16;
typedef int32_t   I32;
typedef uint32_t  U32;
typedef int64_t   I64;
typedef uint64_t  U64;
typedef int64_t   IV;     /* integer the size of a pointer */
typedef uint64_t  UV;
typedef double    NV;
typedef size_t    STRLEN;
typedef ptrdiff_t SSize_t;
typedef size_t    Size_t;
typedef U64       MEM_SIZE;

#define IV_MAX  INT64_MAX
#define IV_MIN  INT64_MIN
#define UV_MAX  UINT64_MAX
#define I32_MAX INT32_MAX
#define I32_MIN INT32_MIN
#define U32_MAX UINT32_MAX

/* Exported names: C linkage, visible from the vesk program. */
#define VESK_EXTERN_C_BEGIN extern "C" {
#define VESK_EXTERN_C_END   }
#define VK_EXPORT __attribute__((visibility("default")))
#define VK_NORETURN __attribute__((noreturn))
#define VK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define VK_LIKELY(x)   __builtin_expect(!!(x), 1)
#define VK_UNLIKELY(x) __builtin_expect(!!(x), 0)

/* The records of the data model; each is defined by its subsystem's header. */
typedef struct sv        SV;
typedef struct av        AV;
typedef struct hv        HV;
typedef struct gv        GV;
typedef struct cv        CV;
typedef struct io        IO;
typedef struct regexp    REGEXP;
typedef struct magic     MAGIC;
typedef struct magic_vtbl MGVTBL;
typedef struct he        HE;
typedef struct hek       HEK;
typedef struct gp        GP;
typedef struct op        OP;
typedef struct cop       COP;
typedef struct padlist   PADLIST;
typedef struct jmpenv    JMPENV;
typedef struct refcounted_he REFCOUNTED_HE;
typedef struct parser_state parser_state;
typedef struct _VeskIO   VeskIOl;
typedef VeskIOl*         VeskIO;

/* Subsystem headers, in dependency order. Each owns its records,
 * flag bits, accessor macros, globals and function declarations. */
#include "util.h"      /* memory wrappers, messages, warnings, JMPENV, string search */
#include "taint.h"     /* taint checks */
#include "sv.h"        /* values: heads, bodies, arenas, conversions, format engine */
#include "numeric.h"   /* number parsing */
#include "utf8.h"      /* UTF-8 codec, character classes, swashes */
#include "hv.h"        /* hashes and the shared key table */
#include "av.h"        /* arrays */
#include "mg.h"        /* magic */
#include "gv.h"        /* globs, stashes, method lookup */
#include "op.h"        /* op records, op-type table, constructors */
#include "cop.h"       /* statement ops, hints chain */
#include "pad.h"       /* lexical pads */
#include "cv.h"        /* code values */
#include "scope.h"     /* stacks, save stack, context frames */
#include "regexp.h"    /* compiled patterns and the engine table */
#include "veskio.h"    /* I/O layers and handles */
#include "toke.h"      /* lexer: token set, keywords */
#include "intrp.h"     /* interpreter lifecycle, run loop, call-in API */
#include "pp.h"        /* services shared by the op bodies */
