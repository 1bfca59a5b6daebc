/* boot.cpp: the library's boot function. It registers every compiled
 * function, sets up the special-value list, and makes the interpreter's
 * flag and kind values constant subs of package Introspect, each name
 * also pushed onto @Introspect::EXPORT_OK in the table's order, so that
 * the script half can export them. */
#include "introspect.h"

static constexpr const char* XS_VERSION = "1.23";

/* Two values the interpreter has no name of its own for: the empty eval
 * state, and the shift of the standard pattern modifiers within the
 * pattern flags (they are its lowest bits). */
static constexpr IV EVAL_NULL = 0;
static constexpr IV RXf_PMf_STD_PMMOD_SHIFT = 0;

struct intro_constant { const char* name; IV value; };
#define C(name) {#name, (IV)(name)}
static const intro_constant S_constants[] = {
    /* Code value flags (CvFLAGS) */
    C(CVf_ANON), C(CVf_CLONE), C(CVf_CLONED), C(CVf_CONST), C(CVf_LVALUE), C(CVf_METHOD),
    C(CVf_NODEBUG), C(CVf_UNIQUE), C(CVf_WEAKOUTSIDE),
    /* Glob flags (GvFLAGS) */
    C(GVf_IMPORTED_AV), C(GVf_IMPORTED_CV), C(GVf_IMPORTED_HV), C(GVf_IMPORTED_SV),
    /* Hash entry key length meaning that the key is a value */
    C(HEf_SVKEY),
    /* Value head flags and types */
    C(SVTYPEMASK), C(SVf_FAKE), C(SVf_IOK), C(SVf_IVisUV), C(SVf_NOK), C(SVf_POK), C(SVf_READONLY),
    C(SVf_ROK), C(SVp_IOK), C(SVp_NOK), C(SVp_POK), C(SVpad_OUR), C(SVs_RMG), C(SVs_SMG),
    C(SVt_PVGV), C(SVt_PVHV),
    /* Captured pad-name flags */
    C(PAD_FAKELEX_ANON), C(PAD_FAKELEX_MULTI),
    /* One more code value flag */
    C(CVf_ISXSUB),
    /* Op flags byte (OPf_*) */
    C(OPf_WANT), C(OPf_WANT_VOID), C(OPf_WANT_SCALAR), C(OPf_WANT_LIST), C(OPf_KIDS), C(OPf_PARENS),
    C(OPf_REF), C(OPf_MOD), C(OPf_STACKED), C(OPf_SPECIAL),
    /* Op private bits (OPp*; meaning by op type) */
    C(OPpLVAL_INTRO), C(OPpREFCOUNTED), C(OPpASSIGN_COMMON), C(OPpASSIGN_BACKWARDS),
    C(OPpASSIGN_CV_TO_GV), C(OPpRUNTIME), C(OPpTRANS_FROM_UTF), C(OPpTRANS_TO_UTF),
    C(OPpTRANS_IDENTICAL), C(OPpTRANS_SQUASH), C(OPpTRANS_COMPLEMENT), C(OPpTRANS_GROWS),
    C(OPpTRANS_DELETE), C(OPpREPEAT_DOLIST), C(OPpDEREF), C(OPpDEREF_AV), C(OPpDEREF_HV),
    C(OPpDEREF_SV), C(OPpENTERSUB_DB), C(OPpENTERSUB_HASTARG), C(OPpENTERSUB_NOMOD),
    C(OPpENTERSUB_AMPER), C(OPpENTERSUB_NOPAREN), C(OPpENTERSUB_INARGS), C(OPpEARLY_CV),
    C(OPpLVAL_DEFER), C(OPpOUR_INTRO), C(OPpMAYBE_LVSUB), C(OPpPAD_STATE), C(OPpDONT_INIT_GV),
    C(OPpMAY_RETURN_CONSTANT), C(OPpTARGET_MY), C(OPpITER_REVERSED), C(OPpITER_DEF),
    C(OPpCONST_NOVER), C(OPpCONST_SHORTCIRCUIT), C(OPpCONST_STRICT), C(OPpCONST_ENTERED),
    C(OPpCONST_ARYBASE), C(OPpCONST_BARE), C(OPpCONST_WARNING), C(OPpFLIP_LINENUM),
    C(OPpLIST_GUESSED), C(OPpSLICE), C(OPpEXISTS_SUB), C(OPpSORT_NUMERIC), C(OPpSORT_INTEGER),
    C(OPpSORT_REVERSE), C(OPpSORT_INPLACE), C(OPpSORT_DESCEND), C(OPpSORT_QSORT), C(OPpSORT_STABLE),
    C(OPpREVERSE_INPLACE), C(OPpOPEN_IN_RAW), C(OPpOPEN_IN_CRLF), C(OPpOPEN_OUT_RAW),
    C(OPpOPEN_OUT_CRLF), C(OPpHUSH_VMSISH), C(OPpEXIT_VMSISH), C(OPpFT_ACCESS), C(OPpFT_STACKED),
    C(OPpGREP_LEX), C(OPpEVAL_HAS_HH),
    /* Pattern op flags (pmflags) */
    C(PMf_RETAINT), C(PMf_ONCE), C(PMf_UNUSED), C(PMf_MAYBE_CONST), C(PMf_USED), C(PMf_CONST),
    C(PMf_KEEP), C(PMf_GLOBAL), C(PMf_CONTINUE), C(PMf_EVAL), C(PMf_MULTILINE), C(PMf_SINGLELINE),
    C(PMf_FOLD), C(PMf_EXTENDED), C(PMf_KEEPCOPY), C(PMf_LOCALE),
    /* Op argument table (VK_opargs) */
    C(OA_MARK), C(OA_FOLDCONST), C(OA_RETSCALAR), C(OA_TARGET), C(OA_RETINTEGER), C(OA_OTHERINT),
    C(OA_DANGEROUS), C(OA_DEFGV), C(OA_TARGLEX), C(OCSHIFT), C(OASHIFT), C(OA_SCALAR), C(OA_LIST),
    C(OA_AVREF), C(OA_HVREF), C(OA_CVREF), C(OA_FILEREF), C(OA_SCALARREF), C(OA_OPTIONAL),
    /* Module-loading flags of Vesk_load_module */
    C(VESK_LOADMOD_DENY), C(VESK_LOADMOD_NOIMPORT), C(VESK_LOADMOD_IMPORT_OPS),
    /* Context frame kinds and flags */
    C(CXt_NULL), C(CXt_WHEN), C(CXt_BLOCK), C(CXt_GIVEN), C(CXt_LOOP_FOR), C(CXt_LOOP_PLAIN),
    C(CXt_LOOP_LAZYSV), C(CXt_LOOP_LAZYIV), C(CXt_SUB), C(CXt_FORMAT), C(CXt_EVAL), C(CXt_SUBST),
    C(CXp_MULTICALL), C(CXp_HASARGS), C(CXp_REAL), C(CXp_TRYBLOCK), C(CXp_FOR_DEF), C(CXp_ONCE),
    /* Call flags */
    C(G_SCALAR), C(G_ARRAY), C(G_VOID), C(G_WANT), C(G_DISCARD), C(G_EVAL), C(G_NOARGS),
    C(G_KEEPERR), C(G_NODEBUG), C(G_METHOD), C(G_FAKINGEVAL),
    /* Eval state bits */
    C(EVAL_NULL), C(EVAL_INEVAL), C(EVAL_WARNONLY), C(EVAL_KEEPERR), C(EVAL_INREQUIRE),
    /* Stack-level kinds */
    C(VESKSI_UNDEF), C(VESKSI_MAIN), C(VESKSI_MAGIC), C(VESKSI_SORT), C(VESKSI_SIGNAL),
    C(VESKSI_OVERLOAD), C(VESKSI_DESTROY), C(VESKSI_WARNHOOK), C(VESKSI_DIEHOOK), C(VESKSI_REQUIRE),
    /* Compiled-pattern flag bits */
    C(RXf_PMf_MULTILINE), C(RXf_PMf_SINGLELINE), C(RXf_PMf_FOLD), C(RXf_PMf_EXTENDED),
    C(RXf_PMf_KEEPCOPY), C(RXf_PMf_LOCALE), C(RXf_PMf_STD_PMMOD_SHIFT), C(RXf_ANCH_BOL),
    C(RXf_ANCH_MBOL), C(RXf_ANCH_SBOL), C(RXf_ANCH_GPOS), C(RXf_GPOS_SEEN), C(RXf_GPOS_FLOAT),
    C(RXf_LOOKBEHIND_SEEN), C(RXf_EVAL_SEEN), C(RXf_CANY_SEEN), C(RXf_NOSCAN), C(RXf_CHECK_ALL),
    C(RXf_MATCH_UTF8), C(RXf_USE_INTUIT_NOML), C(RXf_USE_INTUIT_ML), C(RXf_INTUIT_TAIL),
    C(RXf_SPLIT), C(RXf_COPY_DONE), C(RXf_TAINTED_SEEN), C(RXf_TAINTED), C(RXf_START_ONLY),
    C(RXf_SKIPWHITE), C(RXf_WHITE), C(RXf_NULL),
};
#undef C
static_assert(sizeof S_constants / sizeof S_constants[0] == 218, "the exported constants");

extern "C" VK_EXPORT void boot_Introspect(CV* cv) {
    dXSARGS;
    (void)cv;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    intro_boot_roots();
    intro_boot_util();
    intro_boot_ops();
    intro_boot_scalars();
    intro_boot_containers();

    HV* const stash = Vesk_gv_stashpvn("Introspect", 10, GVFETCH_ADD);
    AV* const export_ok = Vesk_get_av("Introspect::EXPORT_OK", GVFETCH_ADD);

    const void* const specials[INTRO_SPECIALS] = {
        nullptr, &VK_sv_undef, &VK_sv_yes, &VK_sv_no, WARNINGS_ALL, WARNINGS_NONE, WARNINGS_STD,
    };
    for (int i = 0; i < INTRO_SPECIALS; i++)
        intro_my_cxt.special_values[i] = specials[i];

    for (const intro_constant& c : S_constants) {
        (void)ext_new_constant_sub(stash, c.name, Vesk_newSViv(c.value));
        Vesk_av_push(export_ok, Vesk_newSVpv(c.name, 0));
    }
    Vesk_xs_boot_epilog(ax);
}
