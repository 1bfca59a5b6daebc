/* mro.cpp: the C3 method order, the functions that inspect and switch a
 * class's order, and the lookup behind next::method.
 *
 * A class's C3 list is its own name followed by the merge of its
 * parents' lists and its @ISA: each pass takes the first head (in @ISA
 * order) that stands behind no other sequence's head. The list is
 * computed once, made read-only and cached in the class's method-order
 * record until inheritance changes; parents' cached lists are merged by
 * reference, never copied. Next-method answers, misses included, are
 * cached per invocant class and enclosing method. */
#include "extsupport.h"

static constexpr const char* XS_VERSION = "1.02";
static constexpr const char* MRO_FILE = "mro";
/* Nesting of parents beyond which inheritance is taken to be a loop. */
static constexpr U32 MRO_MAX_DEPTH = 100;
/* The warning category of a class missing from a linearisation. */
static constexpr int WARN_SYNTAX_CATEGORY = 28;

static AV* S_mro_get_linear_isa_c3(HV* stash, U32 level);

static const mro_alg c3_alg = {S_mro_get_linear_isa_c3, "c3", 2, 0, 0};

static SV* S_name_sv(HV* stash) {
    HEK* const hek = HvNAME_HEK(stash);
    return Vesk_newSVpvn_flags(HEK_KEY(hek), HEK_LEN(hek), HEK_UTF8(hek) ? SVf_UTF8 : 0);
}

/* VK_isarev maps a class to the hash (held directly, not by reference)
 * of every class that inherits from it. */

/* The array of the stash's ISA glob, or null. */
static AV* S_isa_array(HV* stash) {
    SV** const gvp = hv_fetch(stash, "ISA", 3, 0);
    if (!gvp || !*gvp || SvTYPE(*gvp) != SVt_PVGV || !GvGP((GV*)*gvp))
        return nullptr;
    return GvAV((GV*)*gvp);
}

static AV* S_mro_get_linear_isa_c3(HV* stash, U32 level) {
    if (!HvNAME_HEK(stash))
        Vesk_croak("Can't linearize anonymous symbol table");
    const char* const stashname = HvNAME(stash);
    if (level > MRO_MAX_DEPTH)
        Vesk_croak("Recursive inheritance detected in package '%s'", stashname);
    struct mro_meta* const meta = HvAUX(stash)->xhv_mro_meta
                                      ? HvAUX(stash)->xhv_mro_meta
                                      : Vesk_mro_meta_init(stash);
    SV* const cached = meta->mro_which == &c3_alg ? meta->mro_linear_current
                                                  : Vesk_mro_get_private_data(meta, &c3_alg);
    if (cached)
        return (AV*)cached;

    AV* retval = nullptr;
    AV* const isa = S_isa_array(stash);
    if (isa && AvFILLp(isa) >= 0) {
        /* The parents' lists, then @ISA itself. */
        AV* const seqs = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
        SSize_t items = AvFILLp(isa) + 1;
        SV** isap = AvARRAY(isa);
        while (items--) {
            SV* const isa_item = *isap++;
            HV* const isa_item_stash = Vesk_gv_stashsv(isa_item, 0);
            if (!isa_item_stash) {
                AV* const one = Vesk_newAV();
                Vesk_av_push(one, Vesk_newSVsv(isa_item));
                Vesk_av_push(seqs, (SV*)one);
                continue;
            }
            AV* const isa_lin = S_mro_get_linear_isa_c3(isa_item_stash, level + 1);
            if (items == 0 && AvFILLp(seqs) == -1) {
                /* One parent with a stash: its list after the class. */
                retval = Vesk_newAV();
                Vesk_av_extend(retval, AvFILLp(isa_lin) + 1);
                Vesk_av_push(retval, S_name_sv(stash));
                for (SSize_t i = 0; i <= AvFILLp(isa_lin); i++)
                    Vesk_av_push(retval, Vesk_newSVsv(AvARRAY(isa_lin)[i]));
                break;
            }
            Vesk_av_push(seqs, SvREFCNT_inc((SV*)isa_lin));
        }
        if (!retval) {
            Vesk_av_push(seqs, SvREFCNT_inc((SV*)isa));
            /* How often each name stands behind a head. */
            HV* const tails = (HV*)Vesk_sv_2mortal((SV*)Vesk_newHV());
            SV** seqsp = AvARRAY(seqs);
            for (SSize_t s = 0; s <= AvFILLp(seqs); s++) {
                AV* const seq = (AV*)seqsp[s];
                for (SSize_t i = 1; i <= AvFILLp(seq); i++) {
                    HE* const he = hv_fetch_ent(tails, AvARRAY(seq)[i], 1, 0);
                    SV* const val = HeVAL(he);
                    if (SvIOK(val))
                        SvIV_set(val, SvIVX(val) + 1);
                    else
                        Vesk_sv_setiv(val, 1);
                }
            }
            const SSize_t nseqs = AvFILLp(seqs) + 1;
            I32* heads;
            Newxz(heads, nseqs, I32);
            retval = Vesk_newAV();
            Vesk_av_push(retval, S_name_sv(stash));
            for (;;) {
                SV* cand = nullptr;
                SV* winner = nullptr;
                seqsp = AvARRAY(seqs);
                for (SSize_t s = 0; s < nseqs; s++) {
                    AV* const seq = (AV*)seqsp[s];
                    if (!seq)
                        continue;
                    SV* const seqhead = AvARRAY(seq)[heads[s]];
                    if (!winner) {
                        cand = seqhead;
                        HE* const tail_entry = hv_fetch_ent(tails, cand, 0, 0);
                        if (tail_entry && SvIVX(HeVAL(tail_entry)) > 0)
                            continue;
                        winner = Vesk_newSVsv(cand);
                        Vesk_av_push(retval, winner);
                    }
                    if (!Vesk_sv_cmp(seqhead, winner)) {
                        const I32 new_head = ++heads[s];
                        if (new_head > AvFILLp(seq)) {
                            SvREFCNT_dec((SV*)seq);
                            seqsp[s] = nullptr;
                        } else {
                            HE* const tail_entry =
                                hv_fetch_ent(tails, AvARRAY(seq)[new_head], 0, 0);
                            Vesk_sv_dec(HeVAL(tail_entry));
                        }
                    }
                }
                if (!cand) {
                    Safefree(heads);
                    break;
                }
                if (!winner) {
                    /* No C3 order exists. */
                    SV* const errmsg = Vesk_sv_2mortal(Vesk_newSVpvf(
                        "Inconsistent hierarchy during C3 merge of class '%s':\n\t"
                        "current merge results [\n",
                        stashname));
                    for (SSize_t i = 0; i <= AvFILLp(retval); i++)
                        Vesk_sv_catpvf(errmsg, "\t\t%-p,\n", (void*)AvARRAY(retval)[i]);
                    Vesk_sv_catpvf(errmsg, "\t]\n\tmerging failed on '%-p'", (void*)cand);
                    SvREFCNT_dec((SV*)retval);
                    Safefree(heads);
                    Vesk_croak("%-p", (void*)errmsg);
                }
            }
        }
    } else {
        retval = Vesk_newAV();
        Vesk_av_push(retval, S_name_sv(stash));
    }
    SvREADONLY_on((SV*)retval);
    return (AV*)Vesk_mro_set_private_data(meta, &c3_alg, (SV*)retval);
}

static struct mro_meta* S_meta(HV* stash) {
    return HvAUX(stash)->xhv_mro_meta ? HvAUX(stash)->xhv_mro_meta : Vesk_mro_meta_init(stash);
}

XS(XS_mro_get_linear_isa) {
    dXSARGS;
    if (items < 1 || items > 2)
        Vesk_croak_xs_usage(cv, "classname [, type ]");
    SV* const classname = ST(0);
    HV* const stash = Vesk_gv_stashsv(classname, 0);
    AV* result;
    if (!stash) {
        result = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
        Vesk_av_push(result, Vesk_newSVsv(classname));
    } else if (items > 1) {
        const mro_alg* const algo = Vesk_mro_get_from_name(ST(1));
        if (!algo)
            Vesk_croak("Invalid mro name: '%-p'", (void*)ST(1));
        result = algo->resolve(stash, 0);
    } else {
        result = Vesk_mro_get_linear_isa(stash);
    }
    ST(0) = Vesk_sv_2mortal(Vesk_newRV((SV*)result));
    XSRETURN(1);
}

XS(XS_mro_set_mro) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "classname, type");
    HV* const stash = Vesk_gv_stashsv(ST(0), GVFETCH_ADD);
    if (!stash)
        Vesk_croak("Cannot create class: '%-p'!", (void*)ST(0));
    Vesk_mro_set_mro(S_meta(stash), ST(1));
    XSRETURN_EMPTY;
}

XS(XS_mro_get_mro) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "classname");
    HV* const stash = Vesk_gv_stashsv(ST(0), 0);
    if (stash) {
        const mro_alg* const which = S_meta(stash)->mro_which;
        ST(0) = Vesk_newSVpvn_flags(which->name, which->length,
                                    SVs_TEMP | ((which->kflags & 1) ? SVf_UTF8 : 0));
    } else {
        ST(0) = Vesk_newSVpvn_flags("dfs", 3, SVs_TEMP);
    }
    XSRETURN(1);
}

XS(XS_mro_get_isarev) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "classname");
    AV* const ret = (AV*)Vesk_sv_2mortal((SV*)Vesk_newAV());
    HE* const he = VK_isarev ? hv_fetch_ent(VK_isarev, ST(0), 0, 0) : nullptr;
    if (he && SvTYPE(HeVAL(he)) == SVt_PVHV) {
        HV* const isarev = (HV*)HeVAL(he);
        Vesk_hv_iterinit(isarev);
        while (HE* const iter = hv_iternext(isarev))
            Vesk_av_push(ret, Vesk_newSVsv(Vesk_hv_iterkeysv(iter)));
    }
    ST(0) = Vesk_sv_2mortal(Vesk_newRV((SV*)ret));
    XSRETURN(1);
}

XS(XS_mro_is_universal) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "classname");
    STRLEN len;
    const char* const name = SvPV(ST(0), len);
    bool yes = len == 9 && memcmp(name, "UNIVERSAL", 9) == 0;
    if (!yes && VK_isarev) {
        HE* const he = hv_fetch_ent(VK_isarev, ST(0), 0, 0);
        yes = he && SvTYPE(HeVAL(he)) == SVt_PVHV && hv_exists((HV*)HeVAL(he), "UNIVERSAL", 9);
    }
    ST(0) = yes ? &VK_sv_yes : &VK_sv_no;
    XSRETURN(1);
}

XS(XS_mro_invalidate_all_method_caches) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    VK_sub_generation++;
    XSRETURN_EMPTY;
}

XS(XS_mro_get_pkg_gen) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "classname");
    HV* const stash = Vesk_gv_stashsv(ST(0), 0);
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv(stash ? S_meta(stash)->pkg_gen : 0));
    XSRETURN(1);
}

/* The nearest sub frame at or below `start`, or a negative index. */
static I32 __dopoptosub_at(const CONTEXT_FRAME* cxstk, I32 start) {
    for (I32 i = start; i >= 0; i--)
        if (CxTYPE(&cxstk[i]) == CXt_SUB)
            return i;
    return -1;
}

XS(XS_mro__nextcan) {
    dXSARGS;
    (void)items;
    SV* const self = ST(0);
    const bool throw_nomethod = SvIV(ST(1)) != 0;
    HV* const selfstash = Vesk_sv_isobject(self) ? SvSTASH(SvRV(self))
                                                 : Vesk_gv_stashsv(self, GVFETCH_ADD);
    if (!selfstash || !HvNAME_HEK(selfstash))
        Vesk_croak("Can't use anonymous symbol table for method lookup");
    const char* const hvname = HvNAME(selfstash);

    /* The enclosing method: the second named sub frame from the top. */
    const STACKINFO* si = VK_curstackinfo;
    I32 cxix = si->frame_ix;
    const CONTEXT_FRAME* ccstack = si->frames;
    SV* sv = nullptr;
    const char* subname = nullptr;
    STRLEN subname_len = 0;
    for (int frames_seen = 0; frames_seen < 2;) {
        cxix = __dopoptosub_at(ccstack, cxix);
        for (;;) {
            if (cxix < 0) {
                if (si->si_kind == VESKSI_MAIN)
                    Vesk_croak("next::method/next::can/maybe::next::method must be used in "
                               "method context");
                si = si->prev;
                ccstack = si->frames;
                cxix = __dopoptosub_at(ccstack, si->frame_ix);
                continue;
            }
            CV* const code = ccstack[cxix].code;
            if (VK_DBsub && GvCV(VK_DBsub) && code == GvCV(VK_DBsub)) {
                cxix = __dopoptosub_at(ccstack, cxix - 1);
                continue;
            }
            break;
        }
        CV* const code = ccstack[cxix].code;
        GV* const cvgv = CvGV(code);
        if (!cvgv || SvTYPE((SV*)cvgv) != SVt_PVGV) {
            cxix--;
            continue;
        }
        sv = Vesk_sv_2mortal(Vesk_newSV(0));
        Vesk_gv_efullname4(sv, cvgv, nullptr, true);
        STRLEN fq_len = 0;
        const char* const fq = SvPOK(sv) ? SvPV(sv, fq_len) : nullptr;
        if (!fq || !fq_len || !memchr(fq, ':', fq_len))
            Vesk_croak("next::method/next::can/maybe::next::method cannot find enclosing method");
        const char* const colon = (const char*)memrchr(fq, ':', fq_len);
        subname = colon + 1;
        subname_len = fq_len - (STRLEN)(subname - fq);
        if (subname_len == 8 && memcmp(subname, "__ANON__", 8) == 0) {
            cxix--;
            continue;
        }
        frames_seen++;
        cxix--;
    }
    STRLEN fq_len;
    const char* const fq_subname = SvPV(sv, fq_len);
    /* The package of the enclosing method: before the last "::". */
    const STRLEN pkg_len = (STRLEN)(subname - fq_subname) - 2;

    struct mro_meta* const meta = S_meta(selfstash);
    if (meta->mro_nextmethod) {
        HE* const cache_entry = hv_fetch_ent(meta->mro_nextmethod, sv, 0, 0);
        if (cache_entry) {
            SV* const val = HeVAL(cache_entry);
            if (val == &VK_sv_undef) {
                if (throw_nomethod)
                    Vesk_croak("No next::method '%.*s' found for %s", (int)subname_len, subname,
                               hvname);
                XSRETURN_EMPTY;
            }
            ST(0) = Vesk_sv_2mortal(Vesk_newRV(val));
            XSRETURN(1);
        }
    } else {
        meta->mro_nextmethod = Vesk_newHV();
    }

    AV* const linear_av = S_mro_get_linear_isa_c3(selfstash, 0);
    SV** linear_svp = AvARRAY(linear_av);
    SSize_t entries = AvFILLp(linear_av) + 1;
    SV* const pkg = Vesk_sv_2mortal(Vesk_newSVpvn(fq_subname, pkg_len));
    while (entries--) {
        SV* const linear_sv = *linear_svp++;
        if (Vesk_sv_eq(linear_sv, pkg))
            break;
    }
    if (entries > 0) {
        while (entries--) {
            SV* const linear_sv = *linear_svp++;
            HV* const curstash = Vesk_gv_stashsv(linear_sv, 0);
            if (!curstash) {
                Vesk_ck_warner(WARN_SYNTAX_CATEGORY, "Can't locate package %-p for @%s::ISA",
                               (void*)linear_sv, hvname);
                continue;
            }
            SV** const gvp = hv_fetch(curstash, subname, (I32)subname_len, 0);
            if (!gvp)
                continue;
            GV* const candidate = (GV*)*gvp;
            if (SvTYPE((SV*)candidate) != SVt_PVGV)
                Vesk_gv_init(candidate, curstash, subname, subname_len, true);
            CV* const cand_cv = GvCV(candidate);
            if (SvTYPE((SV*)candidate) == SVt_PVGV && cand_cv && !GvCVGEN(candidate)) {
                SvREFCNT_inc((SV*)cand_cv);
                (void)hv_store_ent(meta->mro_nextmethod, sv, (SV*)cand_cv, 0);
                ST(0) = Vesk_sv_2mortal(Vesk_newRV((SV*)cand_cv));
                XSRETURN(1);
            }
        }
    }
    (void)hv_store_ent(meta->mro_nextmethod, sv, &VK_sv_undef, 0);
    if (throw_nomethod)
        Vesk_croak("No next::method '%.*s' found for %s", (int)subname_len, subname, hvname);
    XSRETURN_EMPTY;
}

static const xs_function S_functions[] = {
    {"mro::get_linear_isa", XS_mro_get_linear_isa, "$;$"},
    {"mro::set_mro", XS_mro_set_mro, "$$"},
    {"mro::get_mro", XS_mro_get_mro, "$"},
    {"mro::get_isarev", XS_mro_get_isarev, "$"},
    {"mro::is_universal", XS_mro_is_universal, "$"},
    {"mro::invalidate_all_method_caches", XS_mro_invalidate_all_method_caches, ""},
    {"mro::get_pkg_gen", XS_mro_get_pkg_gen, "$"},
    {"mro::_nextcan", XS_mro__nextcan, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_mro(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, MRO_FILE);
    Vesk_mro_register(&c3_alg);
    Vesk_xs_boot_epilog(ax);
}
