/* toke.cpp: the lexer.
 *
 * The keyword recogniser decides whether a bare word is a reserved word and
 * which one. It is a pure function of the word (a decision tree generated
 * from tools/data/keywords.tsv, no table in memory), except that the six
 * words of optional features count only while their feature is on in the
 * compile-time hints hash, and "elseif" is refused with a warning. */
#include "vesk.h"

/* Warning category of "elseif should be elsif". */
static constexpr U32 WARN_SYNTAX = 28;
/* "feature_" plus at most this many bytes of feature name. */
static constexpr size_t FEATURE_NAME_MAX = 15;

/* Whether %^H holds the key "feature_" + name (its value does not count). */
static bool S_feature_is_enabled(const char* name, STRLEN namelen) {
    HV* const hinthv = VK_hintgv && GvGP(VK_hintgv) ? GvHV(VK_hintgv) : nullptr;
    if (!hinthv || namelen > FEATURE_NAME_MAX)
        return false;
    char key[sizeof("feature_") + FEATURE_NAME_MAX];
    memcpy(key, "feature_", 8);
    memcpy(key + 8, name, namelen);
    return Vesk_hv_common_key_len(hinthv, key, (I32)(8 + namelen), HVa_EXISTS, nullptr, 0) != nullptr;
}

I32 Vesk_keyword(const char* name, I32 len, bool all_keywords) {
    int feature;
    const I32 key = Vesk_keyword_lookup(name, len, &feature);
    if (key) {
        if (!feature || all_keywords)
            return key;
        const char* fname = VK_keyword_features[feature];
        if ((VK_hints & HINT_LOCALIZE_HH) && S_feature_is_enabled(fname, strlen(fname)))
            return key;
        return 0;
    }
    if (len == 6 && memcmp(name, "elseif", 6) == 0)
        Vesk_ck_warner_d(WARN_SYNTAX, "elseif should be elsif");
    return 0;
}
