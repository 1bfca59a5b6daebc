/* toke.h: the lexer's interface: the token set and the keyword recogniser. */
#pragma once

#include "tokens.h"  /* generated from tools/data/tokens.tsv */

/* Hint bit: the compile-time hints hash %^H is in use. */
#define HINT_LOCALIZE_HH 0x00020000

/* Keyword numbers of the special words (the others follow in byte order;
 * negative numbers mark built-ins a user sub may override). */
#define KEY___FILE__    1
#define KEY___LINE__    2
#define KEY___PACKAGE__ 3
#define KEY___DATA__    4
#define KEY___END__     5
#define KEY_AUTOLOAD    6
#define KEY_BEGIN       7
#define KEY_UNITCHECK   8
#define KEY_CORE        9
#define KEY_DESTROY     10
#define KEY_END         11
#define KEY_INIT        12
#define KEY_CHECK       13
/* No keyword is longer than this. */
#define KEYWORD_MAX_LEN 16

VESK_EXTERN_C_BEGIN
VK_EXPORT I32 Vesk_keyword(const char* name, I32 len, bool all_keywords);
VK_EXPORT I32 Vesk_keyword_lookup(const char* d, I32 len, int* feature);
VK_EXPORT extern const char* const VK_keyword_features[];
VESK_EXTERN_C_END
