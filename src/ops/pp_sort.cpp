/* pp_sort.cpp: the sort op and the two sort engines.
 *
 * The engines order an array of value pointers in place and never touch
 * the values themselves; a comparison may run script code and may die,
 * so they keep no state that unwinding could not leave behind, and they
 * call the comparison as few times as they can. The op chooses one
 * comparison adapter; a script comparison runs on a stack level of its
 * own (VESKSI_SORT), so the values being sorted, which sit on the
 * caller's argument stack, stay put while the comparison pushes. */
#include "vesk.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

/* ====================================================================== */
/* Sort engines                                                           */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT sortcmp_fn VK_sort_RealCmp = nullptr;
VESK_EXTERN_C_END

namespace {

/* Up to this many elements the engines work in a buffer inside their own
 * frame: small sorts, the common case, never allocate. */
constexpr size_t SORT_SMALL_BUFFER = 200;
/* Above this many elements the quicksort shuffles its input first, so that
 * no ordered input can drive it to quadratic time. */
constexpr size_t QSORT_SHUFFLE_MIN = 256;
/* Partitions of at most this many elements go to insertion sort. */
constexpr size_t QSORT_INSERTION_THRESHOLD = 6;
/* Probes of a merge at distance one before galloping at doubling steps. */
constexpr int MERGE_LINEAR_PROBES = 6;

I32 S_cmp_desc(SV* a, SV* b) {
    const I32 r = VK_sort_RealCmp(a, b);
    return r > 0 ? -1 : r < 0 ? 1 : 0;
}

/* Element slots compared through the values they hold; equal values order
 * by slot address, so that two different slots never compare equal. */
I32 S_cmpindir(SV* a, SV* b) {
    SV** const pa = (SV**)a;
    SV** const pb = (SV**)b;
    const I32 r = VK_sort_RealCmp(*pa, *pb);
    if (r)
        return r;
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

I32 S_cmpindir_desc(SV* a, SV* b) {
    SV** const pa = (SV**)a;
    SV** const pb = (SV**)b;
    const I32 r = VK_sort_RealCmp(*pa, *pb);
    if (r)
        return r > 0 ? -1 : 1;
    return pa < pb ? -1 : pa > pb ? 1 : 0;
}

/* Storage for `n` pointers: the frame buffer when it fits, else the heap. */
struct sort_buffer {
    SV* small[SORT_SMALL_BUFFER];
    SV** ptr;
    bool heap;
    explicit sort_buffer(size_t n) : ptr(small), heap(false) {
        if (n > SORT_SMALL_BUFFER) {
            if (n > (size_t)-1 / sizeof(SV*))
                Vesk_croak("panic: memory wrap");
            ptr = (SV**)Vesk_safesysmalloc(n * sizeof(SV*));
            heap = true;
        }
    }
    /* Released only on a normal return: a dying comparison leaves the
     * buffer to the process, as the run loop cannot reach it. */
    void release() {
        if (heap)
            Vesk_safesysfree(ptr);
        heap = false;
    }
};

/* Number of leading elements of the run [b, e) that go before `x`: those
 * that compare less than x, or with `or_equal` also those equal to it.
 * The caller has already seen that the first one does. Probes linearly
 * first, then at doubling distances, then bisects. */
size_t S_count_before(SV** b, SV** e, SV* x, bool or_equal, sortcmp_fn cmp) {
    const size_t n = (size_t)(e - b);
    auto goes_first = [&](size_t i) {
        const I32 r = cmp(b[i], x);
        return or_equal ? r <= 0 : r < 0;
    };
    size_t lo = 1;   /* every index below lo goes first */
    size_t hi = n;   /* the element at hi (when < n) does not */
    size_t i = 1;
    int probes = 0;
    size_t step = 1;
    for (;;) {
        if (i >= n) {
            if (n == 0 || lo >= n)
                return n;
            i = n - 1;
            if (goes_first(i))
                return n;
            hi = i;
            break;
        }
        if (!goes_first(i)) {
            hi = i;
            break;
        }
        lo = i + 1;
        if (probes < MERGE_LINEAR_PROBES) {
            probes++;
            i += 1;
        } else {
            step *= 2;
            i += step;
        }
    }
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (goes_first(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/* Merges the adjacent runs [l, m) and [m, e) into out. Equal elements of
 * the left run always come before those of the right run. */
void S_merge_runs(SV** l, SV** m, SV** e, SV** out, sortcmp_fn cmp) {
    SV** r = m;
    while (l < m && r < e) {
        if (cmp(*l, *r) > 0) {
            /* The left head goes after the right elements less than it,
             * of which the right head is the first. */
            const size_t k = S_count_before(r, e, *l, false, cmp);
            std::memcpy(out, r, k * sizeof(SV*));
            out += k;
            r += k;
            *out++ = *l++;
        } else {
            const size_t k = S_count_before(l, m, *r, true, cmp);
            std::memcpy(out, l, k * sizeof(SV*));
            out += k;
            l += k;
            *out++ = *r++;
        }
    }
    if (l < m)
        std::memcpy(out, l, (size_t)(m - l) * sizeof(SV*));
    if (r < e)
        std::memcpy(out, r, (size_t)(e - r) * sizeof(SV*));
}

/* Natural merge sort: existing ascending runs are kept, strictly
 * descending ones reversed (equal neighbours never count as descending,
 * so reversing keeps equal elements in order), then runs are merged
 * pairwise level by level, alternating between the array and the buffer. */
void S_mergesortsv(SV** base, size_t n, sortcmp_fn cmp, U32 flags) {
    if (n < 2)
        return;
    const sortcmp_fn saved = VK_sort_RealCmp;
    if (flags & SORTSV_DESCENDING) {
        VK_sort_RealCmp = cmp;
        cmp = S_cmp_desc;
    }
    sort_buffer aux(n);
    /* Run starts; the run boundaries live in a second buffer of the same
     * size, as a run may be as short as one element. */
    sort_buffer bounds_buf(n + 1);
    size_t* bounds = (size_t*)bounds_buf.ptr;
    static_assert(sizeof(size_t) == sizeof(SV*), "run bounds share the pointer buffer");
    size_t runs = 0;
    size_t i = 0;
    while (i < n) {
        bounds[runs++] = i;
        size_t j = i + 1;
        if (j < n) {
            if (cmp(base[i], base[j]) > 0) {
                while (j + 1 < n && cmp(base[j], base[j + 1]) > 0)
                    j++;
                std::reverse(base + i, base + j + 1);
                j++;
            } else {
                j++;
                while (j < n && cmp(base[j - 1], base[j]) <= 0)
                    j++;
            }
        }
        i = j;
    }
    bounds[runs] = n;
    SV** src = base;
    SV** dst = aux.ptr;
    while (runs > 1) {
        size_t out = 0;
        for (size_t k = 0; k < runs; k += 2) {
            const size_t s = bounds[k];
            if (k + 1 < runs) {
                S_merge_runs(src + s, src + bounds[k + 1], src + bounds[k + 2], dst + s, cmp);
            } else {
                std::memcpy(dst + s, src + s, (bounds[k + 1] - s) * sizeof(SV*));
            }
            bounds[out++] = s;
        }
        bounds[out] = n;
        runs = out;
        std::swap(src, dst);
    }
    if (src != base)
        std::memcpy(base, src, n * sizeof(SV*));
    bounds_buf.release();
    aux.release();
    VK_sort_RealCmp = saved;
}

void S_insertion_sort(SV** a, size_t n, sortcmp_fn cmp) {
    for (size_t i = 1; i < n; i++) {
        SV* const x = a[i];
        size_t j = i;
        while (j > 0 && cmp(a[j - 1], x) > 0) {
            a[j] = a[j - 1];
            j--;
        }
        a[j] = x;
    }
}

/* Quicksort with a three-way split around the median of the three middle
 * elements; partitions that needed few moves look ordered and raise the
 * insertion threshold. Unstable. */
void S_qsortsvu(SV** a, size_t n, sortcmp_fn cmp) {
    if (n < 2)
        return;
    if (n >= QSORT_SHUFFLE_MIN) {
        for (size_t i = n; i > 1; i--) {
            const size_t j = (size_t)(drand48() * (double)i);
            std::swap(a[j], a[i - 1]);
        }
    }
    struct part { size_t lo, hi, threshold; };   /* [lo, hi) */
    part stack[2 * sizeof(size_t) * 8];
    int top = 0;
    part cur = {0, n, QSORT_INSERTION_THRESHOLD};
    for (;;) {
        const size_t len = cur.hi - cur.lo;
        if (len <= cur.threshold) {
            S_insertion_sort(a + cur.lo, len, cmp);
            if (top == 0)
                return;
            cur = stack[--top];
            continue;
        }
        SV** const p = a + cur.lo;
        size_t moves = 0;
        /* Median of three middle elements, moved to the middle slot. */
        const size_t mid = len / 2;
        if (cmp(p[mid - 1], p[mid]) > 0) { std::swap(p[mid - 1], p[mid]); moves++; }
        if (cmp(p[mid], p[mid + 1]) > 0) {
            std::swap(p[mid], p[mid + 1]);
            moves++;
            if (cmp(p[mid - 1], p[mid]) > 0) { std::swap(p[mid - 1], p[mid]); moves++; }
        }
        SV* const pivot = p[mid];
        /* Dutch flag split: [0, lt) less, [lt, i) equal, (gt, len) greater. */
        size_t lt = 0, i = 0, gt = len;
        while (i < gt) {
            SV* const x = p[i];
            if (x == pivot) { i++; continue; }
            const I32 r = cmp(x, pivot);
            if (r < 0) {
                if (lt != i) { std::swap(p[lt], p[i]); moves++; }
                lt++;
                i++;
            } else if (r > 0) {
                gt--;
                if (gt != i) { std::swap(p[i], p[gt]); moves++; }
            } else {
                i++;
            }
        }
        const size_t threshold = moves > 2 ? QSORT_INSERTION_THRESHOLD : cur.threshold * 2;
        const part left = {cur.lo, cur.lo + lt, threshold};
        const part right = {cur.lo + gt, cur.hi, threshold};
        const size_t ln = lt, rn = len - gt;
        if (ln && rn) {
            if (ln >= rn) { stack[top++] = left; cur = right; }
            else { stack[top++] = right; cur = left; }
        } else if (ln) {
            cur = left;
        } else if (rn) {
            cur = right;
        } else {
            if (top == 0)
                return;
            cur = stack[--top];
        }
    }
}

void S_qsortsv(SV** a, size_t n, sortcmp_fn cmp, U32 flags) {
    const sortcmp_fn saved = VK_sort_RealCmp;
    if (!(flags & SORTSV_STABLE)) {
        if (flags & SORTSV_DESCENDING) {
            VK_sort_RealCmp = cmp;
            S_qsortsvu(a, n, S_cmp_desc);
        } else {
            S_qsortsvu(a, n, cmp);
        }
        VK_sort_RealCmp = saved;
        return;
    }
    if (n < 2)
        return;
    sort_buffer indir(n);
    SV** const slots = indir.ptr;
    for (size_t i = 0; i < n; i++)
        slots[i] = (SV*)(a + i);
    VK_sort_RealCmp = cmp;
    S_qsortsvu(slots, n, (flags & SORTSV_DESCENDING) ? S_cmpindir_desc : S_cmpindir);
    /* Slot k receives the value whose slot address came k-th: follow each
     * permutation cycle once, marking visited entries by pointing them at
     * their own slot. */
    for (size_t i = 0; i < n; i++) {
        if (slots[i] == (SV*)(a + i))
            continue;
        SV* const first = a[i];
        size_t k = i;
        for (;;) {
            SV** const from = (SV**)slots[k];
            slots[k] = (SV*)(a + k);
            const size_t j = (size_t)(from - a);
            if (j == i) {
                a[k] = first;
                break;
            }
            a[k] = *from;
            k = j;
        }
    }
    indir.release();
    VK_sort_RealCmp = saved;
}

}  // namespace

void Vesk_sortsv_flags(SV** array, size_t count, sortcmp_fn cmp, U32 flags) {
    if (flags & SORTSV_QUICKSORT)
        S_qsortsv(array, count, cmp, flags);
    else
        S_mergesortsv(array, count, cmp, flags);
}

void Vesk_sortsv(SV** array, size_t count, sortcmp_fn cmp) {
    Vesk_sortsv_flags(array, count, cmp, 0);
}

/* ====================================================================== */
/* Sort op                                                                */
/* ====================================================================== */
VESK_EXTERN_C_BEGIN
VK_EXPORT OP* VK_sortcop = nullptr;
VK_EXPORT GV* VK_firstgv = nullptr;
VK_EXPORT GV* VK_secondgv = nullptr;
VK_EXPORT HV* VK_sortstash = nullptr;
/* Overloaded comparison, when the overloading layer is linked. */
SV* Vesk_amagic_call(SV* left, SV* right, int method, int flags);
VESK_EXTERN_C_END
/* Bumped whenever overloading is set up anywhere; 0 means none exists. */
extern U32 VK_amagic_generation;

namespace {

/* Overload table slots of "<=>" and "cmp". */
constexpr int NCMP_AMG = 52;
constexpr int SCMP_AMG = 53;
/* Free argument-stack slots a built-in comparison may need (overloading
 * calls push their operands). */
constexpr I32 SORT_BUILTIN_STACK_ROOM = 20;
/* Hint bit of a statement compiled under `use locale`. */
constexpr U32 SORT_HINT_LOCALE = 0x4;
/* Hint bit of `use bytes`. */
constexpr U32 SORT_HINT_BYTES = 0x8;

/* A comparison's verdict from its returned value: the sign of the whole
 * integer. Only the sign counts, and reducing a difference to 32 bits
 * first would turn a difference of 2**32 or more into a wrong order. */
inline I32 S_result_sign(SV* r) {
    const IV iv = SvIOK(r) ? SvIVX(r) : Vesk_sv_2iv_flags(r, SV_OPT_GMAGIC);
    return iv > 0 ? 1 : iv < 0 ? -1 : 0;
}

/* The one value a comparison left on its stack level. */
SV* S_single_result(void) {
    if (VK_stack_sp != VK_stack_base + 1)
        Vesk_croak("Sort subroutine didn't return single value");
    return *VK_stack_sp;
}

/* Closes the scopes a comparison opened and unwinds its saves. */
inline void S_after_compare(I32 oldscope, I32 oldsave) {
    while (VK_scopestack_ix > oldscope)
        LEAVE;
    Vesk_leave_scope(oldsave);
}

/* Runs the comparison's ops from VK_sortcop until its block ends or its
 * sub leaves (a sub frame flagged CXp_MULTICALL makes leavesub and return
 * stop the run loop). */
inline I32 S_run_comparison(I32 oldscope, I32 oldsave) {
    VK_stack_sp = VK_stack_base;
    VK_op = VK_sortcop;
    VK_runops();
    const I32 r = S_result_sign(S_single_result());
    S_after_compare(oldscope, oldsave);
    return r;
}

I32 S_sortcv(SV* a, SV* b) {
    const I32 oldsave = VK_savestack_ix;
    const I32 oldscope = VK_scopestack_ix;
    GvSV(VK_firstgv) = a;
    GvSV(VK_secondgv) = b;
    return S_run_comparison(oldscope, oldsave);
}

/* The `<=>` or `cmp` whose result ends the inline comparison block being
 * run, or null: S_sortcv_tail reads the verdict from its two operands
 * where they are plain, without the op storing a result to be read back. */
OP* S_cmp_tail = nullptr;

/* The comparison op that ends the block from `start`: the last op of its
 * chain, followed by nothing but the block's end. */
OP* S_block_tail(OP* start) {
    /* a chain longer than this is no short block (and may loop) */
    constexpr int max_ops = 256;
    OP* o = start;
    for (int i = 0; o && i < max_ops; i++) {
        OP* const next = o->next;
        if (!next || ((next->type == OP_SCOPE || next->type == OP_NULL) && !next->next)) {
            if ((o->type == OP_NCMP || o->type == OP_SCMP) && !(o->private_ & OPpTARGET_MY))
                return o;
            return nullptr;
        }
        o = next;
    }
    return nullptr;
}

/* The verdict of the comparison op `tail` on plain operands: two signed
 * integers for `<=>`, two strings of one kind outside `use locale` for
 * `cmp`; false for anything the op itself must see. */
inline bool S_plain_verdict(const OP* tail, SV* l, SV* r, I32* out) {
    const U32 fl = SvFLAGS(l), fr = SvFLAGS(r);
    if ((fl | fr) & (SVs_GMG | SVf_ROK))
        return false;
    if (tail->type == OP_NCMP) {
        if (!(fl & fr & SVf_IOK) || ((fl | fr) & SVf_IVisUV))
            return false;
        const IV x = SvIVX(l), y = SvIVX(r);
        *out = (x > y) - (x < y);
        return true;
    }
    const U32 hints = CopHINTS(VK_curcop);
    if (!(fl & fr & SVf_POK) || (hints & SORT_HINT_LOCALE) ||
        (((fl ^ fr) & SVf_UTF8) && !(hints & SORT_HINT_BYTES)))
        return false;
    const STRLEN ll = SvCUR(l), rl = SvCUR(r);
    const int c = std::memcmp(SvPVX_const(l), SvPVX_const(r), ll < rl ? ll : rl);
    *out = c < 0 ? -1 : c > 0 ? 1 : (ll > rl) - (ll < rl);
    return true;
}

/* S_sortcv for a block that ends in S_cmp_tail, running its ops in a loop
 * of its own (the standard run loop's, signals delivered between ops)
 * that stops at the tail where the verdict can be read directly. Once a
 * comparison ends without reaching the tail, the standard loop runs the
 * rest. */
I32 S_sortcv_tail(SV* a, SV* b) {
    const I32 oldsave = VK_savestack_ix;
    const I32 oldscope = VK_scopestack_ix;
    GvSV(VK_firstgv) = a;
    GvSV(VK_secondgv) = b;
    OP* const tail = S_cmp_tail;
    if (!tail)
        return S_run_comparison(oldscope, oldsave);
    VK_stack_sp = VK_stack_base;
    OP* op = VK_op = VK_sortcop;
    while (op) {
        I32 r;
        if (op == tail && VK_stack_sp == VK_stack_base + 2 &&
            S_plain_verdict(tail, VK_stack_sp[-1], VK_stack_sp[0], &r)) {
            VK_tainted = false;
            if (VK_savestack_ix != oldsave || VK_scopestack_ix != oldscope)
                S_after_compare(oldscope, oldsave);
            return r;
        }
        op = VK_op = op->ppaddr();
        if (VK_UNLIKELY(VK_sig_pending) && op) {
            Vesk_despatch_signals();
            op = VK_op;
        }
    }
    /* The block ended elsewhere (another branch, or ops that fused with
     * the tail on their first run): the rest run in the standard loop. */
    S_cmp_tail = nullptr;
    VK_tainted = false;
    const I32 r = S_result_sign(S_single_result());
    S_after_compare(oldscope, oldsave);
    return r;
}

/* A sub with prototype "$$": the pair becomes the two elements of @_,
 * which borrows them (no counts). */
I32 S_sortcv_stacked(SV* a, SV* b) {
    const I32 oldsave = VK_savestack_ix;
    const I32 oldscope = VK_scopestack_ix;
    AV* const av = GvAV(VK_defgv);
    if (AvMAX(av) < 1)
        Vesk_av_extend(av, 1);
    AvARRAY(av)[0] = a;
    AvARRAY(av)[1] = b;
    AvFILLp(av) = 1;
    return S_run_comparison(oldscope, oldsave);
}

/* A compiled (native) sub: called with the pair as its arguments. */
I32 S_sortcv_xsub(SV* a, SV* b) {
    const I32 oldsave = VK_savestack_ix;
    const I32 oldscope = VK_scopestack_ix;
    SV** sp = VK_stack_base;
    VK_stack_sp = sp;
    EXTEND(sp, 2);
    PUSHMARK(sp);
    PUSHs(a);
    PUSHs(b);
    PUTBACK;
    if (Vesk_call_sv((SV*)VK_sortcop, G_SCALAR) != 1)
        Vesk_croak("Sort subroutine didn't return single value");
    const I32 r = S_result_sign(S_single_result());
    S_after_compare(oldscope, oldsave);
    return r;
}

inline NV S_num_of(SV* sv) {
    if (SvNOK(sv))
        return SvNVX(sv);
    if (SvIOK_notUV(sv))
        return (NV)SvIVX(sv);
    return Vesk_sv_2nv(sv);
}

I32 S_sv_ncmp(SV* a, SV* b) {
    const NV l = S_num_of(a);
    const NV r = S_num_of(b);
    return l < r ? -1 : l > r ? 1 : 0;
}

I32 S_sv_i_ncmp(SV* a, SV* b) {
    const IV l = SvIOK(a) ? SvIVX(a) : Vesk_sv_2iv_flags(a, SV_OPT_GMAGIC);
    const IV r = SvIOK(b) ? SvIVX(b) : Vesk_sv_2iv_flags(b, SV_OPT_GMAGIC);
    return l < r ? -1 : l > r ? 1 : 0;
}

/* The overloaded comparison of a and b, or null to fall back. */
SV* S_try_amagic(SV* a, SV* b, int method) {
    if (!VK_amagic_generation || !(SvAMAGIC(a) || SvAMAGIC(b)))
        return nullptr;
    return Vesk_amagic_call(a, b, method, 0);
}

I32 S_amagic_sign(SV* r) {
    if (SvIOK(r)) {
        const IV iv = SvIVX(r);
        return iv > 0 ? 1 : iv < 0 ? -1 : 0;
    }
    const NV nv = SvNV(r);
    return nv > 0 ? 1 : nv == 0 ? 0 : -1;
}

I32 S_amagic_ncmp(SV* a, SV* b) {
    if (SV* const r = S_try_amagic(a, b, NCMP_AMG))
        return S_amagic_sign(r);
    return S_sv_ncmp(a, b);
}
I32 S_amagic_i_ncmp(SV* a, SV* b) {
    if (SV* const r = S_try_amagic(a, b, NCMP_AMG))
        return S_amagic_sign(r);
    return S_sv_i_ncmp(a, b);
}
I32 S_amagic_cmp(SV* a, SV* b) {
    if (SV* const r = S_try_amagic(a, b, SCMP_AMG))
        return S_amagic_sign(r);
    return Vesk_sv_cmp(a, b);
}
I32 S_amagic_cmp_locale(SV* a, SV* b) {
    if (SV* const r = S_try_amagic(a, b, SCMP_AMG))
        return S_amagic_sign(r);
    return Vesk_sv_cmp_locale(a, b);
}

/* Resolves the comparison sub named by the operand; dies when it has no
 * body. */
CV* S_sort_sub(SV* named, HV** stash) {
    GV* gv = nullptr;
    CV* const cv = Vesk_sv_2cv(named, stash, &gv, 0);
    if (cv && (CvISXSUB(cv) || CvROOT(cv)))
        return cv;
    if (!gv)
        Vesk_croak("Undefined subroutine in sort");
    SV* const name = Vesk_sv_newmortal();
    Vesk_gv_efullname4(name, GvEGV(gv) ? GvEGV(gv) : gv, nullptr, true);
    Vesk_croak("Undefined sort subroutine \"%-p\" called", (void*)name);
    return nullptr;
}

/* The first op of an inline comparison block under its wrapper: after
 * the block's entry op (enter, or the statement marker the block begins
 * with), else the first leaf in execution order. */
OP* S_block_start(OP* wrap) {
    OP* const blk = cUNOPx(wrap)->first;
    OP* kid = cUNOPx(blk)->first;
    if (kid->type == OP_ENTER || (kid->type == OP_NULL && !(kid->flags & OPf_KIDS)))
        return kid->next;
    while (kid->flags & OPf_KIDS)
        kid = cUNOPx(kid)->first;
    return kid;
}

inline bool S_proto_is_pair(CV* cv) {
    return SvPOK(cv) && SvCUR(cv) == 2 && SvPVX(cv)[0] == '$' && SvPVX(cv)[1] == '$';
}

/* Runs the engine with a script comparison on a stack level of its own,
 * inside a frame flagged CXp_MULTICALL: for a sub (`cv` not null) a sub
 * frame whose pad and @_ are set up once for all the comparisons. */
void S_sort_with_script(SV** base, size_t n, sortcmp_fn cmp, U32 engine, bool uses_ab,
                        HV* stash, CV* cv) {
    SAVETMPS;
    VK_tmps_floor = VK_tmps_ix;
    Vesk_save_op();
    const bool oldcatch = CATCH_GET;
    CATCH_SET(true);
    Vesk_push_stack_level(VESKSI_SORT);
    if (uses_ab) {
        Vesk_save_vptr(&VK_firstgv);
        Vesk_save_vptr(&VK_secondgv);
        Vesk_save_vptr(&VK_sortstash);
        VK_firstgv = Vesk_gv_fetchpvn_flags("a", 1, GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
        VK_secondgv = Vesk_gv_fetchpvn_flags("b", 1, GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
        VK_sortstash = stash;
        Vesk_save_sptr(&GvSV(VK_firstgv));
        Vesk_save_sptr(&GvSV(VK_secondgv));
    }
    CONTEXT_FRAME* const cx = Vesk_push_frame(CXt_NULL | CXp_MULTICALL, VK_stack_base, G_ARRAY);
    const bool hasargs = !uses_ab;
    if (cv) {
        cx->cx_kind = (U8)(CXt_SUB | CXp_MULTICALL | (hasargs ? CXp_HASARGS : 0));
        cx->gimme = G_SCALAR;
        cx->code = cv;
        cx->saved_depth = CvDEPTH(cv);
        cx->return_op = nullptr;
        /* The frame's own reference, dropped after sorting; the depth and
         * @_ come back through the save stack also when a comparison dies. */
        SvREFCNT_inc(cv);
        Vesk_save_int((int*)&CvDEPTH(cv));
        AV* const padlist = (AV*)CvPADLIST(cv);
        const I32 depth = ++CvDEPTH(cv);
        if (depth >= 2)
            Vesk_pad_push((PADLIST*)padlist, depth);
        Vesk_save_pushptr(VK_comppad, SAVEt_COMPPAD);
        VK_comppad = PADLIST_PAD(padlist, depth);
        VK_curpad = AvARRAY(VK_comppad);
        if (hasargs) {
            AV* const av = (AV*)VK_curpad[0];
            if (AvREAL(av)) {
                Vesk_av_clear(av);
                AvREIFY_only(av);
            }
            Vesk_save_aptr(&GvAV(VK_defgv));
            cx->saved_args = GvAV(VK_defgv);
            cx->saved_pad = VK_comppad;
            cx->args = av;
            GvAV(VK_defgv) = av;
        }
    }
    Vesk_sortsv_flags(base, n, cmp, engine);
    if (cv) {
        if (hasargs)
            AvFILLp(cx->args) = -1;   /* it borrowed the values */
        SvREFCNT_dec(cv);
    }
    SV** newsp;
    PMOP* newpm;
    U8 gimme;
    (void)Vesk_pop_frame(&newsp, &newpm, &gimme);
    VK_curpm = newpm;
    VK_stack_sp = newsp;
    Vesk_pop_stack_level();
    CATCH_SET(oldcatch);
}

/* Plain integers, or plain strings of one kind, sort by keys taken out
 * once: each comparison then reads an array in order rather than two
 * values anywhere on the heap. A stable sort by the same keys gives the
 * merge sort's order, equal values included; the quicksort's order is
 * its own, so it never comes here. */
struct iv_key {
    IV key;
    SV* sv;
};
/* A string's key starts with its first eight bytes as one big-endian
 * number, zero-padded: where two heads differ they order the strings as
 * their bytes do (a padding zero stands where the shorter string ended,
 * and that string is the smaller); only equal heads compare the whole
 * strings. */
struct pv_key {
    uint64_t head;
    const char* pv;
    STRLEN len;
    SV* sv;
};

inline uint64_t S_pv_head(const char* pv, STRLEN len) {
    unsigned char bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(bytes, pv, len < 8 ? len : 8);
    uint64_t head = 0;
    for (unsigned char b : bytes)
        head = head << 8 | b;
    return head;
}

inline bool S_pv_less(const pv_key& a, const pv_key& b) {
    if (a.head != b.head)
        return a.head < b.head;
    const int r = std::memcmp(a.pv, b.pv, a.len < b.len ? a.len : b.len);
    return r < 0 || (r == 0 && a.len < b.len);
}

/* Large sorts order the keys by a 64-bit number first, a digit of a few
 * bits at a time from the least significant (stable, as the merge sort
 * is: equal numbers keep their order, so the digit size changes nothing
 * but the speed); a digit that all keys share is skipped. Descending
 * order sorts the numbers' complements. */
constexpr size_t RADIX_MIN = 256;
/* From this many keys on, digits of 11 bits (six passes at most, fewer
 * buckets than keys) take the place of bytes (eight passes). */
constexpr size_t RADIX_WIDE_MIN = 8192;

template <unsigned Bits, class Key, class Num>
void S_radix_sort_digits(std::vector<Key>& keys, uint64_t flip, Num num) {
    constexpr unsigned digits = (64 + Bits - 1) / Bits;
    constexpr size_t buckets = size_t(1) << Bits;
    constexpr uint64_t mask = buckets - 1;
    const size_t n = keys.size();
    std::vector<size_t> counts(digits * buckets, 0);
    for (const Key& k : keys) {
        const uint64_t u = num(k) ^ flip;
        for (unsigned d = 0; d < digits; d++)
            counts[d * buckets + ((u >> (Bits * d)) & mask)]++;
    }
    std::vector<Key> spare(n);
    Key* from = keys.data();
    Key* to = spare.data();
    for (unsigned d = 0; d < digits; d++) {
        size_t* const c = counts.data() + d * buckets;
        if (c[((num(from[0]) ^ flip) >> (Bits * d)) & mask] == n)
            continue;
        size_t sum = 0;
        for (size_t b = 0; b < buckets; b++) {
            const size_t here = c[b];
            c[b] = sum;
            sum += here;
        }
        for (size_t i = 0; i < n; i++)
            to[c[((num(from[i]) ^ flip) >> (Bits * d)) & mask]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys.data())
        std::copy(from, from + n, keys.data());
}

template <class Key, class Num>
void S_radix_sort(std::vector<Key>& keys, bool descending, Num num) {
    const uint64_t flip = descending ? ~uint64_t(0) : 0;
    if (keys.size() >= RADIX_WIDE_MIN)
        S_radix_sort_digits<11>(keys, flip, num);
    else
        S_radix_sort_digits<8>(keys, flip, num);
}

template <class Key, class Less>
void S_stable_sort(Key* first, Key* last, bool descending, Less less) {
    if (descending)
        std::stable_sort(first, last, [less](const Key& a, const Key& b) { return less(b, a); });
    else
        std::stable_sort(first, last, less);
}

template <class Key>
void S_store_sorted(SV** base, const std::vector<Key>& keys) {
    for (size_t i = 0; i < keys.size(); i++)
        base[i] = keys[i].sv;
}

/* Digits of the integers whose text S_short_integer_text takes: below
 * 2**53 (10**15 is), so that they compare as integers exactly as they
 * would as doubles. */
constexpr STRLEN SHORT_INTEGER_DIGITS = 15;

/* Whether `v` is a plain string (no magic, no number yet) that is an
 * optional minus and at most SHORT_INTEGER_DIGITS digits, nothing else:
 * its number is that integer, read without a warning, and a sort by
 * number orders it as that integer exactly as by its double. Numbers
 * read from text (a file's lines, split fields) are such strings; a sort
 * reads their keys from the text and caches them (S_cache_short_integer)
 * as a comparison by number would. */
inline bool S_short_integer_text(SV* v) {
    if ((SvFLAGS(v) & (SVf_POK | SVs_GMG | SVf_ROK | SVf_IOK | SVp_IOK | SVf_NOK | SVp_NOK)) !=
        SVf_POK)
        return false;
    const char* p = SvPVX_const(v);
    STRLEN len = SvCUR(v);
    if (len && *p == '-') {
        p++;
        len--;
    }
    if (len == 0 || len > SHORT_INTEGER_DIGITS)
        return false;
    for (STRLEN i = 0; i < len; i++)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return true;
}

/* The integer such a text is. */
inline IV S_short_integer_value(const SV* v) {
    const char* p = SvPVX_const(v);
    const char* const end = p + SvCUR(v);
    const bool negative = *p == '-';
    IV n = 0;
    for (p += negative; p < end; p++)
        n = n * 10 + (*p - '0');
    return negative ? -n : n;
}

/* Caches in the string `v` (S_short_integer_text holds) its integer,
 * with the integer flags a numeric read of the string sets, so that the
 * value is left as a comparison by number leaves it and a later sort or
 * sum takes the cached integer. A read-only value or a shared key is
 * read by the general conversion; false for a string in a buffer the value
 * does not own, which the general path converts. */
inline bool S_cache_short_integer(SV* v) {
    if (SvTHINKFIRST(v)) {
        (void)Vesk_sv_2iv_flags(v, SV_OPT_GMAGIC);
        return SvIOK_notUV(v);
    }
    if (!SvLEN(v))
        return false;
    const IV iv = S_short_integer_value(v);
    if (SvTYPE(v) < SVt_PVIV)
        Vesk_sv_upgrade(v, SVt_PVIV);
    SvIV_set(v, iv);
    SvIsUV_off(v);
    (void)SvIOK_on(v);
    return true;
}

/* The values of `keys` sorted by them into `base`. */
void S_sort_iv_keys(SV** base, std::vector<iv_key>& keys, bool descending) {
    if (keys.size() >= RADIX_MIN)
        /* the sign bit flipped: negative numbers first */
        S_radix_sort(keys, descending,
                     [](const iv_key& k) { return (uint64_t)k.key ^ (uint64_t(1) << 63); });
    else
        S_stable_sort(keys.data(), keys.data() + keys.size(), descending,
                      [](const iv_key& a, const iv_key& b) { return a.key < b.key; });
    S_store_sorted(base, keys);
}

/* The values of `keys` sorted by them into `base`. */
void S_sort_pv_keys(SV** base, std::vector<pv_key>& keys, bool descending) {
    const size_t n = keys.size();
    const auto less = [](const pv_key& a, const pv_key& b) { return S_pv_less(a, b); };
    if (n >= RADIX_MIN) {
        /* By the heads, then each run of equal heads by the whole
         * strings. */
        S_radix_sort(keys, descending, [](const pv_key& k) { return k.head; });
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && keys[j].head == keys[i].head)
                j++;
            if (j - i > 1)
                S_stable_sort(keys.data() + i, keys.data() + j, descending, less);
            i = j;
        }
    } else {
        S_stable_sort(keys.data(), keys.data() + n, descending, less);
    }
    S_store_sorted(base, keys);
}

/* A comparison block or sub that only compares keys of $a and $b: a
 * chain of `KEY($a) OP KEY($b)` joined by `||` (a side may read $b first,
 * for descending order), OP `<=>` or `cmp`. KEY reads the value itself,
 * `$lexical[$_]`, `$global[$_]`, `$_->[N]`, `$lexical{$_}`, `$global{$_}`
 * or `$_->{KEY}`, optionally under `lc` or `length`. Where every key is a
 * plain value that such a read neither changes (beyond the number a
 * string caches, taken here as the comparison would) nor warns about,
 * the keys are taken once each and sorted stably: a comparison of keys
 * that is a strict weak order (no NaN, numbers compared exactly) has one
 * stable order, which is the merge sort's, equal keys included. */
constexpr int SORT_KEY_LEVELS_MAX = 3;
/* Elements read through references after the first, `$a->{x}{y}`. */
constexpr int SORT_KEY_STEPS_MAX = 3;
/* Warning category of "Use of uninitialized value". */
constexpr U32 SORT_WARN_UNINIT = 41;
/* Hint bits the keys' reads depend on. */
constexpr U32 SORT_HINT_LATIN1_CASE = 0x800;
/* Integers up to this magnitude are exact as doubles. */
constexpr IV SORT_EXACT_DOUBLE_INT = IV(1) << 53;

struct key_source {
    enum kind_t : U8 { SELF, PAD_ARRAY, PAD_HASH, GV_ARRAY, GV_HASH, REF_ARRAY, REF_HASH };
    enum fn_t : U8 { PLAIN, LC, LENGTH };
    kind_t kind = SELF;
    fn_t fn = PLAIN;
    PADOFFSET pad = 0;     /* PAD_ARRAY, PAD_HASH: the lexical */
    GV* gv = nullptr;      /* GV_ARRAY, GV_HASH: the package variable's glob */
    IV index = 0;          /* REF_ARRAY: the constant index */
    SV* hkey = nullptr;    /* REF_HASH: the constant key */
    /* Further elements of references the element holds, `->[N]` or
     * `->{KEY}`, read in turn. */
    struct step {
        bool array;
        IV index;
        SV* hkey;
    } steps[SORT_KEY_STEPS_MAX];
    int nsteps = 0;
};

struct key_level {
    key_source src;
    bool numeric = false;
    bool descending = false;
};

struct key_plan {
    key_level level[SORT_KEY_LEVELS_MAX];
    int levels = 0;
    const COP* cop = nullptr;   /* the statement the comparison runs under, or null */
};

inline bool S_plain_read(const OP* o, I32 type) {
    return o && o->type == type && !(o->flags & OPf_MOD) && !(o->private_ & OPpLVAL_INTRO);
}

inline bool S_plain_elem(const OP* e, I32 type) {
    return S_plain_read(e, type) && !(e->private_ & (OPpDEREF | OPpLVAL_DEFER));
}

/* A constant subscript of an array (an integer) or a hash (a string). */
inline SV* S_const_subscript(const OP* o, bool array) {
    if (!o || o->type != OP_CONST)
        return nullptr;
    SV* const k = cSVOPx_sv(o);
    if (!k)
        return nullptr;
    if (array ? (SvFLAGS(k) & (SVf_IOK | SVf_IVisUV | SVs_GMG)) != SVf_IOK
              : (SvFLAGS(k) & (SVf_POK | SVs_GMG | SVf_ROK)) != SVf_POK)
        return nullptr;
    return k;
}

/* The element op `e` of a key, of type `type`, and the elements read
 * through the references it holds (each an element fetched to be
 * dereferenced, which would create a missing one): the last one's op, or
 * null where the chain is of another shape. */
const OP* S_key_steps(const OP* e, I32 type, key_source* s) {
    for (;;) {
        if (!e || e->type != type || (e->private_ & (OPpLVAL_INTRO | OPpLVAL_DEFER)))
            return nullptr;
        const U8 deref = e->private_ & OPpDEREF;
        if (!deref)
            return (e->flags & OPf_MOD) ? nullptr : e;
        if ((deref != OPpDEREF_AV && deref != OPpDEREF_HV) || s->nsteps == SORT_KEY_STEPS_MAX)
            return nullptr;
        const bool array = deref == OPpDEREF_AV;
        const OP* const rv = e->next;
        if (!rv || rv->type != (array ? OP_RV2AV : OP_RV2HV) || (rv->private_ & OPpLVAL_INTRO))
            return nullptr;
        SV* const k = S_const_subscript(rv->next, array);
        if (!k)
            return nullptr;
        key_source::step& st = s->steps[s->nsteps++];
        st.array = array;
        st.index = array ? SvIVX(k) : 0;
        st.hkey = array ? nullptr : k;
        type = array ? OP_AELEM : OP_HELEM;
        e = rv->next->next;
    }
}

/* The key one side reads from its first op `o`, for the glob `gv`; `*next`
 * is the op after it. */
bool S_key_side(const OP* o, const GV* gv, key_source* s, const OP** next) {
    *s = key_source{};
    const OP* after;
    if (!o)
        return false;
    if (S_plain_read(o, OP_GVSV) && cSVOPx_sv(o) == (SV*)gv) {
        after = o->next;
    } else if ((o->type == OP_PADAV || o->type == OP_PADHV) && !(o->private_ & OPpLVAL_INTRO)) {
        const OP* const var = o->next;
        const OP* const elem = var ? var->next : nullptr;
        const bool array = o->type == OP_PADAV;
        if (!S_plain_read(var, OP_GVSV) || cSVOPx_sv(var) != (SV*)gv)
            return false;
        const OP* const last = S_key_steps(elem, array ? OP_AELEM : OP_HELEM, s);
        if (!last)
            return false;
        s->kind = array ? key_source::PAD_ARRAY : key_source::PAD_HASH;
        s->pad = o->targ;
        after = last->next;
    } else if (o->type == OP_GV && cSVOPx_sv(o) != (SV*)gv) {
        const OP* const deref = o->next;
        const OP* const var = deref ? deref->next : nullptr;
        const OP* const elem = var ? var->next : nullptr;
        if (!deref || (deref->type != OP_RV2AV && deref->type != OP_RV2HV) ||
            (deref->private_ & OPpLVAL_INTRO) || !S_plain_read(var, OP_GVSV) ||
            cSVOPx_sv(var) != (SV*)gv)
            return false;
        const bool array = deref->type == OP_RV2AV;
        const OP* const last = S_key_steps(elem, array ? OP_AELEM : OP_HELEM, s);
        if (!last)
            return false;
        s->kind = array ? key_source::GV_ARRAY : key_source::GV_HASH;
        s->gv = (GV*)cSVOPx_sv(o);
        after = last->next;
    } else if (o->type == OP_GV) {
        const OP* const sv = o->next;
        const OP* const deref = sv ? sv->next : nullptr;
        const OP* const key = deref ? deref->next : nullptr;
        const OP* const elem = key ? key->next : nullptr;
        /* the dereference vivifies an undefined $a, which is no plain
         * reference and falls back */
        if (!sv || sv->type != OP_RV2SV || (sv->private_ & OPpLVAL_INTRO) || !deref ||
            (deref->type != OP_RV2AV && deref->type != OP_RV2HV) ||
            (deref->private_ & OPpLVAL_INTRO) || !key || key->type != OP_CONST)
            return false;
        const bool array = deref->type == OP_RV2AV;
        SV* const k = S_const_subscript(key, array);
        const OP* const last = k ? S_key_steps(elem, array ? OP_AELEM : OP_HELEM, s) : nullptr;
        if (!last)
            return false;
        if (array) {
            s->kind = key_source::REF_ARRAY;
            s->index = SvIVX(k);
        } else {
            s->kind = key_source::REF_HASH;
            s->hkey = k;
        }
        after = last->next;
    } else {
        return false;
    }
    if (after && (after->type == OP_LC || after->type == OP_LENGTH) && !(after->flags & OPf_STACKED)) {
        s->fn = after->type == OP_LC ? key_source::LC : key_source::LENGTH;
        after = after->next;
    }
    *next = after;
    return after != nullptr;
}

inline bool S_same_key_string(SV* x, SV* y) {
    return SvCUR(x) == SvCUR(y) && !SvUTF8(x) == !SvUTF8(y) &&
           std::memcmp(SvPVX_const(x), SvPVX_const(y), SvCUR(x)) == 0;
}

bool S_same_source(const key_source& x, const key_source& y) {
    if (x.kind != y.kind || x.fn != y.fn || x.pad != y.pad || x.gv != y.gv || x.index != y.index ||
        x.nsteps != y.nsteps)
        return false;
    if (x.kind == key_source::REF_HASH && !S_same_key_string(x.hkey, y.hkey))
        return false;
    for (int i = 0; i < x.nsteps; i++) {
        const key_source::step &p = x.steps[i], &q = y.steps[i];
        if (p.array != q.array || p.index != q.index || (!p.array && !S_same_key_string(p.hkey, q.hkey)))
            return false;
    }
    return true;
}

/* One comparison of the chain from `o`; `*next` the op after it. */
bool S_key_level(const OP* o, const GV* a, const GV* b, key_level* l, const OP** next) {
    key_source first, second;
    const OP* mid = nullptr;
    const OP* end = nullptr;
    const GV* g = a;
    if (!S_key_side(o, a, &first, &mid)) {
        g = b;
        if (!S_key_side(o, b, &first, &mid))
            return false;
    }
    if (!S_key_side(mid, g == a ? b : a, &second, &end) || !S_same_source(first, second))
        return false;
    if (end->type != OP_NCMP && end->type != OP_SCMP)
        return false;
    l->src = first;
    l->numeric = end->type == OP_NCMP;
    /* keys of a number are strings, and the reverse: not taken here */
    if (l->numeric ? first.fn == key_source::LC : first.fn == key_source::LENGTH)
        return false;
    l->descending = g == b;
    *next = end->next;
    return true;
}

/* The plan of the comparison whose ops start at `start`, for the globs of
 * $a and $b; false where it is not such a chain. */
bool S_key_plan_of(const OP* start, const GV* a, const GV* b, key_plan* p) {
    const OP* o = start;
    if (o && o->type == OP_NEXTSTATE) {
        p->cop = (const COP*)o;
        o = o->next;
    }
    const OP* ors[SORT_KEY_LEVELS_MAX];
    int nors = 0;
    const OP* end = nullptr;
    for (;;) {
        if (p->levels == SORT_KEY_LEVELS_MAX)
            return false;
        const OP* next = nullptr;
        if (!S_key_level(o, a, b, &p->level[p->levels++], &next))
            return false;
        if (next && next->type == OP_OR) {
            ors[nors++] = next;
            o = cLOGOPx(next)->other;
            continue;
        }
        end = next;
        break;
    }
    /* A true result of any level goes through `||`s of the chain only,
     * to the end of the comparison. */
    for (int i = 0; i < nors; i++) {
        const OP* r = ors[i]->next;
        while (r && r != end) {
            if (std::find(ors, ors + nors, r) == ors + nors)
                return false;
            r = r->next;
        }
        if (r != end)
            return false;
    }
    return !end || ((end->type == OP_SCOPE || end->type == OP_LEAVE || end->type == OP_LEAVESUB ||
                     end->type == OP_NULL) &&
                    !end->next);
}

/* A taken key: a number (the level's numbers are all integers, or all
 * doubles) or a string. */
union key_value {
    IV iv;
    NV nv;
    struct {
        const char* pv;
        STRLEN len;
    } s;
};

template <int L>
struct key_record {
    SV* sv;
    key_value k[L];
};

/* Where a level's containers live: the pad the comparison reads. */
struct key_context {
    const key_plan* plan;
    SV** pad;
    bool undef_ok;   /* an undefined key reads without a warning */
    U32 hints;
};

/* The container of a level's source, or null when it is not a plain
 * array or hash (tied, magical, restricted, missing). */
SV* S_key_container(const key_source& s, SV** pad) {
    SV* c = nullptr;
    switch (s.kind) {
    case key_source::PAD_ARRAY:
    case key_source::PAD_HASH:
        c = pad ? pad[s.pad] : nullptr;
        break;
    case key_source::GV_ARRAY:
        c = GvGP(s.gv) ? (SV*)GvAV(s.gv) : nullptr;
        break;
    case key_source::GV_HASH:
        c = GvGP(s.gv) ? (SV*)GvHV(s.gv) : nullptr;
        break;
    default:
        return nullptr;
    }
    const bool array = s.kind == key_source::PAD_ARRAY || s.kind == key_source::GV_ARRAY;
    if (!c || SvMAGICAL(c) || SvTYPE(c) != (array ? SVt_PVAV : SVt_PVHV) ||
        (!array && SvREADONLY(c)))
        return nullptr;
    return c;
}

inline bool S_plain_key_sv(SV* k) {
    return SvTYPE(k) <= SVt_PVMG && !(SvFLAGS(k) & (SVs_GMG | SVf_ROK));
}

/* The value a plain array holds at `i` (null where it holds none). */
inline void S_array_slot(AV* av, IV i, SV** out) {
    if (i < 0)
        i += AvFILLp(av) + 1;
    *out = i >= 0 && i <= AvFILLp(av) ? AvARRAY(av)[i] : nullptr;
}

/* The value a plain hash holds under `keysv`, read as an element for
 * reading reads it (null where it holds none). */
inline void S_hash_slot(HV* hv, SV* keysv, SV** out) {
    HE* const he = (HE*)Vesk_hv_common(hv, keysv, nullptr, 0, 0, 0, nullptr, 0);
    *out = he ? HeVAL(he) : nullptr;
}

/* The value level `s` reads for the sorted value `v`, before `lc` or
 * `length` (null when undefined); false where the read is not a plain,
 * silent one. */
bool S_key_fetch(const key_source& s, SV* v, SV* container, SV** out) {
    switch (s.kind) {
    case key_source::SELF:
        *out = v;
        break;
    case key_source::PAD_ARRAY:
    case key_source::GV_ARRAY:
        if ((SvFLAGS(v) & (SVf_IOK | SVf_IVisUV | SVs_GMG | SVf_ROK)) != SVf_IOK)
            return false;
        S_array_slot((AV*)container, SvIVX(v), out);
        break;
    case key_source::PAD_HASH:
    case key_source::GV_HASH:
        if (SvTYPE(v) > SVt_PVMG || (SvFLAGS(v) & (SVf_POK | SVs_GMG | SVf_ROK)) != SVf_POK)
            return false;
        S_hash_slot((HV*)container, v, out);
        break;
    case key_source::REF_ARRAY:
    case key_source::REF_HASH: {
        if ((SvFLAGS(v) & (SVf_ROK | SVs_GMG)) != SVf_ROK || SvAMAGIC(v))
            return false;
        SV* const r = SvRV(v);
        if (SvMAGICAL(r))
            return false;
        if (s.kind == key_source::REF_ARRAY) {
            if (SvTYPE(r) != SVt_PVAV)
                return false;
            S_array_slot((AV*)r, s.index, out);
        } else {
            if (SvTYPE(r) != SVt_PVHV || SvREADONLY(r))
                return false;
            S_hash_slot((HV*)r, s.hkey, out);
        }
        break;
    }
    }
    for (int i = 0; i < s.nsteps; i++) {
        /* the element must hold a plain reference already: a missing or
         * undefined one the read would create */
        SV* const e = *out;
        if (!e || (SvFLAGS(e) & (SVf_ROK | SVs_GMG)) != SVf_ROK || SvAMAGIC(e))
            return false;
        SV* const r = SvRV(e);
        const key_source::step& st = s.steps[i];
        if (SvMAGICAL(r) || SvTYPE(r) != (st.array ? SVt_PVAV : SVt_PVHV))
            return false;
        if (st.array)
            S_array_slot((AV*)r, st.index, out);
        else if (SvREADONLY(r))
            return false;
        else
            S_hash_slot((HV*)r, st.hkey, out);
    }
    SV* const k = *out;
    if (k && !S_plain_key_sv(k))
        return false;
    if (k && !SvOK(k))
        *out = nullptr;
    return true;
}

/* How a level's number reads from a key: what `<=>` makes of it. */
enum num_class { NUM_NONE, NUM_INT, NUM_WIDE_INT, NUM_DOUBLE, NUM_TEXT_INT, NUM_TEXT_WIDE_INT,
                 NUM_TEXT_DOUBLE };

num_class S_num_class(SV* k) {
    const U32 f = SvFLAGS(k);
    if (f & SVf_IOK) {
        if (f & SVf_IVisUV)
            return NUM_NONE;
        const IV iv = SvIVX(k);
        return iv >= -SORT_EXACT_DOUBLE_INT && iv <= SORT_EXACT_DOUBLE_INT ? NUM_INT : NUM_WIDE_INT;
    }
    if (f & SVf_NOK)
        return std::isnan(SvNVX(k)) ? NUM_NONE : NUM_DOUBLE;
    if ((f & (SVf_POK | SVp_IOK | SVp_NOK)) != SVf_POK)
        return NUM_NONE;
    /* A string: only a whole number, read without a warning, whose value
     * every way of reading it gives alike. */
    UV value = 0;
    const int t = Vesk_grok_number(SvPVX_const(k), SvCUR(k), &value);
    if (!t || (t & (NUMTYPE_NAN | NUMTYPE_ABOVE_UV)))
        return NUM_NONE;
    if (t & NUMTYPE_NOT_INT)
        return NUM_TEXT_DOUBLE;
    if (!(t & NUMTYPE_IN_UV) || value > (UV)IV_MAX)
        return NUM_NONE;
    return value <= (UV)SORT_EXACT_DOUBLE_INT ? NUM_TEXT_INT : NUM_TEXT_WIDE_INT;
}

/* Whether the key string `k` can be lowered here as `lc` would, under
 * `hints`: a byte string, or UTF-8 text that is all ASCII. */
inline bool S_lc_plain(SV* k, U32 hints) {
    if (!SvUTF8(k) || (hints & SORT_HINT_BYTES))
        return true;
    const U8* p = (const U8*)SvPVX_const(k);
    for (STRLEN i = 0; i < SvCUR(k); i++)
        if (p[i] >= 0x80)
            return false;
    return true;
}

/* Takes every value's keys by `plan` into `recs`, and for each level
 * whether its numbers are all integers into `int_levels`. False where a
 * key is not plain; the first pass, which finds that, changes nothing, and
 * the second only gives numeric texts the number, and numbers the string,
 * that the comparison's first read of them would cache. */
template <int L>
bool S_take_keys(SV** base, size_t n, const key_context& cx, std::vector<key_record<L>>& recs,
                 std::vector<char>& arena, bool* int_levels) {
    const key_plan& plan = *cx.plan;
    SV* containers[L];
    for (int l = 0; l < L; l++) {
        const key_source& s = plan.level[l].src;
        containers[l] = nullptr;
        if (s.kind != key_source::SELF && s.kind != key_source::REF_ARRAY &&
            s.kind != key_source::REF_HASH && !(containers[l] = S_key_container(s, cx.pad)))
            return false;
    }
    /* First every key is read and checked, changing nothing. */
    bool wide[L], dbl[L], text[L];
    for (int l = 0; l < L; l++)
        wide[l] = dbl[l] = text[l] = false;
    recs.resize(n);
    for (size_t i = 0; i < n; i++) {
        SV* const v = base[i];
        recs[i].sv = v;
        for (int l = 0; l < L; l++) {
            const key_level& lv = plan.level[l];
            SV* k;
            if (!S_key_fetch(lv.src, v, containers[l], &k))
                return false;
            recs[i].k[l].s.pv = (const char*)k;
            if (!k) {
                if (!cx.undef_ok)
                    return false;
                continue;
            }
            if (lv.src.fn != key_source::PLAIN) {
                if (!SvPOK(k) || (lv.src.fn == key_source::LC && !S_lc_plain(k, cx.hints)))
                    return false;
                continue;
            }
            if (!lv.numeric) {
                /* a number gets the string `cmp` would give it */
                if (!(SvFLAGS(k) & (SVf_POK | SVf_IOK | SVf_NOK)))
                    return false;
                continue;
            }
            switch (S_num_class(k)) {
            case NUM_NONE: return false;
            case NUM_INT: break;
            case NUM_WIDE_INT: wide[l] = true; break;
            case NUM_DOUBLE: dbl[l] = true; break;
            case NUM_TEXT_INT: text[l] = true; break;
            case NUM_TEXT_WIDE_INT: text[l] = wide[l] = true; break;
            case NUM_TEXT_DOUBLE: text[l] = dbl[l] = true; break;
            }
        }
    }
    for (int l = 0; l < L; l++) {
        /* Integers beyond 2**53 among doubles: `<=>` then compares some
         * pairs exactly and some by double, which no one key can give. */
        if (wide[l] && dbl[l])
            return false;
        int_levels[l] = !dbl[l];
    }
    /* Then each key is made what the comparison reads. */
    std::vector<U8> utf8;
    for (int l = 0; l < L; l++) {
        const key_level& lv = plan.level[l];
        const bool strings = !lv.numeric;
        bool any_utf8 = false, any_high_bytes = false;
        if (strings)
            utf8.assign(n, 0);
        for (size_t i = 0; i < n; i++) {
            key_value& kv = recs[i].k[l];
            SV* const k = (SV*)kv.s.pv;
            if (lv.src.fn == key_source::LENGTH) {
                IV len = 0;
                if (k)
                    len = SvUTF8(k) && !(cx.hints & SORT_HINT_BYTES)
                              ? (IV)Vesk_utf8_length((const U8*)SvPVX_const(k),
                                                     (const U8*)SvPVX_const(k) + SvCUR(k))
                              : (IV)SvCUR(k);
                kv.iv = len;
                continue;
            }
            if (lv.numeric) {
                if (!k) {
                    if (int_levels[l])
                        kv.iv = 0;
                    else
                        kv.nv = 0.0;
                    continue;
                }
                if (text[l] && !(SvFLAGS(k) & (SVf_IOK | SVf_NOK)))
                    (void)Vesk_sv_2iv_flags(k, SV_OPT_GMAGIC);
                if (SvIOK(k) && !SvIsUV(k)) {
                    if (int_levels[l])
                        kv.iv = SvIVX(k);
                    else
                        kv.nv = (NV)SvIVX(k);
                } else if (SvNOK(k) && !int_levels[l] && !std::isnan(SvNVX(k))) {
                    kv.nv = SvNVX(k) == 0.0 ? 0.0 : SvNVX(k);
                } else {
                    return false;
                }
                continue;
            }
            if (!k) {
                kv.s.pv = "";
                kv.s.len = 0;
                continue;
            }
            if (!SvPOK(k)) {
                STRLEN ignored;
                (void)SvPV_flags_const(k, ignored, SV_OPT_FETCH);
                if (!SvPOK(k))
                    return false;
            }
            const char* const pv = SvPVX_const(k);
            const STRLEN len = SvCUR(k);
            const bool is_utf8 = SvUTF8(k) && !(cx.hints & SORT_HINT_BYTES);
            if (lv.src.fn == key_source::LC) {
                /* Lowered into the arena; pointers are set once it stops
                 * growing, the offset kept meanwhile. */
                const size_t at = arena.size();
                arena.resize(at + len);
                U8* const d = (U8*)arena.data() + at;
                const bool latin1 = (cx.hints & SORT_HINT_LATIN1_CASE) && !(cx.hints & SORT_HINT_BYTES);
                for (STRLEN j = 0; j < len; j++) {
                    const U8 c = (U8)pv[j];
                    d[j] = latin1 && !is_utf8 ? VK_latin1_lc[c]
                                              : (c >= 'A' && c <= 'Z' ? (U8)(c + ('a' - 'A')) : c);
                }
                kv.s.pv = (const char*)(uintptr_t)at;
                kv.s.len = len;
                utf8[i] = is_utf8 ? 1 : 2;   /* 2: a string of the arena */
            } else {
                kv.s.pv = pv;
                kv.s.len = len;
                utf8[i] = is_utf8;
            }
            if (is_utf8) {
                any_utf8 = true;
            } else if (!any_high_bytes) {
                const char* const p = utf8[i] == 2 ? arena.data() + (uintptr_t)kv.s.pv : pv;
                for (STRLEN j = 0; j < len; j++)
                    if ((U8)p[j] >= 0x80) {
                        any_high_bytes = true;
                        break;
                    }
            }
        }
        if (strings && any_utf8 && any_high_bytes) {
            /* `cmp` reads a byte string beside a UTF-8 one as Latin-1
             * characters: its UTF-8 form orders alike. */
            for (size_t i = 0; i < n; i++) {
                key_value& kv = recs[i].k[l];
                if (utf8[i] == 1 || !kv.s.len)
                    continue;
                const char* const p = utf8[i] == 2 ? arena.data() + (uintptr_t)kv.s.pv : kv.s.pv;
                std::string up;
                for (STRLEN j = 0; j < kv.s.len; j++) {
                    const U8 c = (U8)p[j];
                    if (c < 0x80) {
                        up += (char)c;
                    } else {
                        up += (char)(0xC0 | (c >> 6));
                        up += (char)(0x80 | (c & 0x3F));
                    }
                }
                const size_t at = arena.size();
                arena.insert(arena.end(), up.begin(), up.end());
                kv.s.pv = (const char*)(uintptr_t)at;
                kv.s.len = up.size();
                utf8[i] = 2;
            }
        }
        if (strings) {
            /* strings of the arena keep their offsets, flagged in the
             * length's top bit, until the arena stops growing */
            for (size_t i = 0; i < n; i++)
                if (utf8[i] == 2)
                    recs[i].k[l].s.len |= STRLEN(1) << (sizeof(STRLEN) * 8 - 1);
        }
    }
    /* The arena is final: offsets become pointers. */
    constexpr STRLEN in_arena = STRLEN(1) << (sizeof(STRLEN) * 8 - 1);
    for (int l = 0; l < L; l++) {
        if (plan.level[l].numeric || plan.level[l].src.fn == key_source::LENGTH)
            continue;
        for (size_t i = 0; i < n; i++) {
            key_value& kv = recs[i].k[l];
            if (kv.s.len & in_arena) {
                kv.s.len &= ~in_arena;
                kv.s.pv = arena.data() + (uintptr_t)kv.s.pv;
            }
        }
    }
    return true;
}

enum key_type : U8 { KEY_INT, KEY_DOUBLE, KEY_STRING };
struct level_order {
    key_type type;
    bool descending;
};

template <int L>
inline bool S_record_less(const key_record<L>& x, const key_record<L>& y, const level_order* ord) {
    for (int l = 0; l < L; l++) {
        const key_value& a = x.k[l];
        const key_value& b = y.k[l];
        int c;
        switch (ord[l].type) {
        case KEY_INT:
            c = (a.iv > b.iv) - (a.iv < b.iv);
            break;
        case KEY_DOUBLE:
            c = (a.nv > b.nv) - (a.nv < b.nv);
            break;
        default: {
            const int r = std::memcmp(a.s.pv, b.s.pv, a.s.len < b.s.len ? a.s.len : b.s.len);
            c = r < 0 ? -1 : r > 0 ? 1 : (a.s.len > b.s.len) - (a.s.len < b.s.len);
            break;
        }
        }
        if (c)
            return ord[l].descending ? c > 0 : c < 0;
    }
    return false;
}

/* A double as an integer of the same order (no NaN; both zeros alike). */
inline IV S_double_order(NV d) {
    if (d == 0.0)
        d = 0.0;
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    u = (u >> 63) ? ~u : u | (uint64_t(1) << 63);
    return (IV)(u ^ (uint64_t(1) << 63));
}

template <int L>
bool S_sort_by_plan(SV** base, size_t n, const key_context& cx, bool engine_descending) {
    std::vector<key_record<L>> recs;
    std::vector<char> arena;
    bool ints[L];
    if (!S_take_keys<L>(base, n, cx, recs, arena, ints))
        return false;
    level_order ord[L];
    for (int l = 0; l < L; l++) {
        const key_level& lv = cx.plan->level[l];
        ord[l].type = lv.numeric ? (ints[l] ? KEY_INT : KEY_DOUBLE) : KEY_STRING;
        ord[l].descending = lv.descending != engine_descending;
    }
    if (L == 1 && ord[0].type != KEY_STRING) {
        std::vector<iv_key> keys(n);
        for (size_t i = 0; i < n; i++)
            keys[i] = {ord[0].type == KEY_INT ? recs[i].k[0].iv : S_double_order(recs[i].k[0].nv),
                       recs[i].sv};
        S_sort_iv_keys(base, keys, ord[0].descending);
        return true;
    }
    if (L == 1) {
        std::vector<pv_key> keys(n);
        for (size_t i = 0; i < n; i++) {
            const key_value& k = recs[i].k[0];
            keys[i] = {S_pv_head(k.s.pv, k.s.len), k.s.pv, k.s.len, recs[i].sv};
        }
        S_sort_pv_keys(base, keys, ord[0].descending);
        return true;
    }
    std::stable_sort(recs.begin(), recs.end(), [&ord](const key_record<L>& x, const key_record<L>& y) {
        return S_record_less<L>(x, y, ord);
    });
    for (size_t i = 0; i < n; i++)
        base[i] = recs[i].sv;
    return true;
}

/* A sort whose comparison (the block from `start`, or the body of `sub`)
 * compares keys as S_key_plan_of finds: the keys taken once each and
 * sorted stably, without running the comparison. True when sorted here;
 * false, with nothing changed, where a key is not plain or the comparison
 * not of that shape. */
bool S_sort_by_keys(SV** base, size_t n, const OP* start, CV* sub, bool engine_descending) {
    if (VK_curcop->hints & HINT_ARYBASE)
        return false;
    GV* const a = Vesk_gv_fetchpvn_flags("a", 1, GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
    GV* const b = Vesk_gv_fetchpvn_flags("b", 1, GVFETCH_ADD | GVFETCH_NOTQUAL, SVt_PV);
    key_plan plan;
    if (!S_key_plan_of(start, a, b, &plan))
        return false;
    COP* const cop = plan.cop ? (COP*)plan.cop : VK_curcop;
    const U32 hints = CopHINTS(cop);
    if (hints & HINT_ARYBASE)
        return false;
    for (int l = 0; l < plan.levels; l++)
        if ((!plan.level[l].numeric || plan.level[l].src.fn == key_source::LC) &&
            (hints & SORT_HINT_LOCALE))
            return false;
    /* A sub that is not running yet runs its first pad. */
    SV** pad = VK_curpad;
    if (sub)
        pad = CvDEPTH(sub) == 0 ? AvARRAY(PADLIST_PAD((AV*)CvPADLIST(sub), 1)) : nullptr;
    COP* const saved = VK_curcop;
    VK_curcop = cop;
    const bool warns = Vesk_ckwarn(SORT_WARN_UNINIT);
    VK_curcop = saved;
    const key_context cx = {&plan, pad, !warns, hints};
    switch (plan.levels) {
    case 1: return S_sort_by_plan<1>(base, n, cx, engine_descending);
    case 2: return S_sort_by_plan<2>(base, n, cx, engine_descending);
    default: return S_sort_by_plan<3>(base, n, cx, engine_descending);
    }
}

/* True when the values were sorted here. */
bool S_sort_plain_keys(SV** base, size_t n, sortcmp_fn cmp, U32 engine) {
    if (engine & SORTSV_QUICKSORT)
        return false;
    const bool descending = engine & SORTSV_DESCENDING;
    if (cmp == S_sv_i_ncmp) {
        for (size_t i = 0; i < n; i++)
            if (!base[i] || (SvFLAGS(base[i]) & (SVf_IOK | SVs_GMG)) != SVf_IOK)
                return false;
        std::vector<iv_key> keys(n);
        for (size_t i = 0; i < n; i++)
            keys[i] = {SvIVX(base[i]), base[i]};
        S_sort_iv_keys(base, keys, descending);
        return true;
    }
    if (cmp == Vesk_sv_cmp) {
        if (!base[0])
            return false;
        const U32 utf8 = SvFLAGS(base[0]) & SVf_UTF8;
        for (size_t i = 0; i < n; i++)
            if (!base[i] || (SvFLAGS(base[i]) & (SVf_POK | SVs_GMG | SVf_UTF8)) != (SVf_POK | utf8))
                return false;
        std::vector<pv_key> keys(n);
        for (size_t i = 0; i < n; i++) {
            const char* const pv = SvPVX_const(base[i]);
            keys[i] = {S_pv_head(pv, SvCUR(base[i])), pv, SvCUR(base[i]), base[i]};
        }
        S_sort_pv_keys(base, keys, descending);
        return true;
    }
    if (cmp == S_sv_ncmp) {
        /* Each value's double, as the comparison reads it. */
        std::vector<iv_key> keys(n);
        for (size_t i = 0; i < n; i++) {
            SV* const v = base[i];
            if (!v || SvGMAGICAL(v))
                return false;
            NV d;
            if (SvNOK(v))
                d = SvNVX(v);
            else if (SvIOK_notUV(v))
                d = (NV)SvIVX(v);
            else
                return false;
            if (std::isnan(d))
                return false;
            keys[i] = {S_double_order(d), v};
        }
        S_sort_iv_keys(base, keys, descending);
        return true;
    }
    return false;
}

}  // namespace

OP* Vesk_pp_sort(void) {
    dSP;
    SV** mark = VK_stack_base + POPMARK;
    const I32 gimme = OP_GIMME(VK_op, Vesk_dowantarray());
    if (gimme != G_ARRAY) {
        sp = mark;
        XPUSHs(&VK_sv_undef);
        RETURN;
    }
    OP* const nextop = VK_op->next;
    const U8 priv = VK_op->private_;
    /* Room a built-in comparison may need (overloading pushes), made now:
     * growing the stack later would move the values being sorted. */
    {
        const SSize_t markoff = mark - VK_stack_base;
        EXTEND(sp, SORT_BUILTIN_STACK_ROOM);
        mark = VK_stack_base + markoff;
    }
    ENTER;
    Vesk_save_vptr(&VK_sortcop);
    HV* stash = CopSTASH(VK_curcop);
    sortcmp_fn script_cmp = nullptr;
    bool uses_ab = true;
    CV* sub = nullptr;   /* a comparison sub with a body, run in place */
    SV** values = mark + 1;   /* the first value to sort, past a sub operand */
    if (VK_op->flags & OPf_STACKED) {
        if (VK_op->flags & OPf_SPECIAL) {
            /* The block's first op: the pushmark's sibling is the wrapper
             * of the block, whose kid's start was linked by the check. */
            VK_sortcop = S_block_start(cLISTOP->first->sibling);
            script_cmp = S_sortcv;
            if (VK_runops == Vesk_runops_standard) {
                Vesk_save_vptr(&S_cmp_tail);
                if ((S_cmp_tail = S_block_tail(VK_sortcop)))
                    script_cmp = S_sortcv_tail;
            }
        } else {
            SV* const named = *values++;
            CV* const cv = S_sort_sub(named, &stash);
            if (CvSTASH(cv))
                stash = CvSTASH(cv);
            if (CvISXSUB(cv)) {
                uses_ab = false;
                script_cmp = S_sortcv_xsub;
                VK_sortcop = (OP*)cv;
            } else {
                const bool stacked = S_proto_is_pair(cv);
                uses_ab = !stacked;
                script_cmp = stacked ? S_sortcv_stacked : S_sortcv;
                VK_sortcop = CvSTART(cv);
                sub = cv;
            }
        }
    }
    AV* av = nullptr;
    bool own_storage = false;
    SV** base;   /* where the sorted pointers end up */
    SSize_t n;
    if (priv & OPpSORT_INPLACE) {
        /* The second mark is the one of the assignment this sort
         * replaced; the array is the only value above our own mark. */
        av = (AV*)*sp;
        (void)POPMARK;
        n = SvRMAGICAL(av) ? Vesk_mg_size((SV*)av) + 1 : AvFILLp(av) + 1;
        if (SvMAGICAL(av)) {
            const SSize_t markoff = mark - VK_stack_base;
            sp = mark;
            EXTEND(sp, n);
            mark = VK_stack_base + markoff;
            PUTBACK;
            /* A fetch may run script code that moves the stack: each slot
             * is found again from the stack base. */
            for (SSize_t i = 0; i < n; i++) {
                SV** const e = Vesk_av_fetch(av, (I32)i, 0);
                VK_stack_base[markoff + 1 + i] = e ? *e : nullptr;
            }
            mark = VK_stack_base + markoff;
            sp = mark;
            base = values = mark + 1;
        } else {
            if (SvREADONLY(av))
                Vesk_croak("%s", VK_no_modify);
            base = values = AvARRAY(av);
            own_storage = true;
            /* Read-only while the comparisons run, also when one dies. */
            Vesk_save_set_svflags((SV*)av, SVf_READONLY, 0);
            SvREADONLY_on(av);
        }
    } else {
        base = mark + 1;
        n = sp - values + 1;
    }
    /* Preparation: close up over the sub operand and missing elements,
     * clear temporary marks, and for a built-in comparison convert each
     * value once up front. */
    const bool numeric = priv & OPpSORT_NUMERIC;
    bool all_iv = true;
    bool overloading = false;
    /* A sort by number of plain integers and the texts of short ones
     * takes its keys as it prepares the values, in the one pass over
     * them (a large array's values lie all over memory). */
    bool iv_keys = numeric && !script_cmp && !(priv & (OPpSORT_INTEGER | OPpSORT_QSORT));
    std::vector<iv_key> keys;
    if (iv_keys)
        keys.reserve((size_t)n);
    SSize_t kept = 0;
    for (SSize_t i = 0; i < n; i++) {
        SV* const v = values[i];
        if (!v)
            continue;
        base[kept++] = v;
        SvTEMP_off(v);
        if (script_cmp)
            continue;
        if (SvAMAGIC(v)) {
            overloading = true;
            iv_keys = false;
            continue;
        }
        if (!numeric) {
            if (!SvPOK(v))
                (void)Vesk_sv_2pv_flags(v, nullptr, SV_OPT_GMAGIC);
        } else if (priv & OPpSORT_INTEGER) {
            if (!SvIOK(v))
                (void)Vesk_sv_2iv_flags(v, SV_OPT_GMAGIC);
        } else {
            if (S_short_integer_text(v) && S_cache_short_integer(v)) {
                if (iv_keys)
                    keys.push_back({SvIVX(v), v});
                continue;
            }
            if (!SvNOK(v) && !SvIOK_notUV(v))
                (void)Vesk_sv_2nv(v);
            if (!SvIOK_notUV(v))
                all_iv = false;
            if (!all_iv || SvGMAGICAL(v))
                iv_keys = false;
            else if (iv_keys)
                keys.push_back({SvIVX(v), v});
        }
    }
    if (own_storage && kept != n)
        AvFILLp(av) = (I32)kept - 1;
    n = kept;
    U32 engine = 0;
    if (priv & OPpSORT_DESCEND)
        engine |= SORTSV_DESCENDING;
    if (priv & OPpSORT_QSORT)
        engine |= SORTSV_QUICKSORT;
    if (priv & OPpSORT_STABLE)
        engine |= SORTSV_STABLE;
    if (n > 1) {
        PUTBACK;
        if (script_cmp) {
            if (!((script_cmp == S_sortcv || script_cmp == S_sortcv_tail) &&
                  !(engine & SORTSV_QUICKSORT) &&
                  S_sort_by_keys(base, (size_t)n, VK_sortcop, sub, engine & SORTSV_DESCENDING)))
                S_sort_with_script(base, (size_t)n, script_cmp, engine, uses_ab, stash, sub);
        } else {
            sortcmp_fn cmp;
            if (!numeric) {
                if (CopHINTS(VK_curcop) & SORT_HINT_LOCALE)
                    cmp = overloading ? S_amagic_cmp_locale : Vesk_sv_cmp_locale;
                else
                    cmp = overloading ? S_amagic_cmp : Vesk_sv_cmp;
            } else if ((priv & OPpSORT_INTEGER) || all_iv) {
                cmp = overloading ? S_amagic_i_ncmp : S_sv_i_ncmp;
            } else {
                cmp = overloading ? S_amagic_ncmp : S_sv_ncmp;
            }
            if (iv_keys && all_iv && keys.size() == (size_t)n)
                S_sort_iv_keys(base, keys, priv & OPpSORT_DESCEND);
            else if (overloading || !S_sort_plain_keys(base, (size_t)n, cmp, engine))
                Vesk_sortsv_flags(base, (size_t)n, cmp, engine);
        }
        if (priv & OPpSORT_REVERSE)
            std::reverse(base, base + n);
        SPAGAIN;
    }
    if (own_storage) {
        SvREADONLY_off(av);
    } else if (av) {
        /* A magical array gets copies of its sorted values stored back. */
        for (SSize_t i = 0; i < n; i++)
            base[i] = Vesk_newSVsv(base[i]);
        Vesk_av_clear(av);
        Vesk_av_extend(av, (I32)n - 1);
        for (SSize_t i = 0; i < n; i++) {
            SV* const copy = base[i];
            /* A tied array keeps no copy: the set-magic the store gave
             * the copy is what passes it on to STORE. */
            SV** const slot = Vesk_av_store(av, (I32)i, copy);
            SvSETMAGIC(copy);
            if (!slot)
                Vesk_sv_2mortal(copy);
        }
    }
    LEAVE;
    VK_stack_sp = own_storage ? mark : mark + n;
    return nextop;
}
