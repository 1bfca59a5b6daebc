/* SubTimer.cpp: the subroutine profiler. Loaded as the debugger module
 * (vesk -d:SubTimer), it takes over DB::sub and DB::goto, so that every
 * sub call of the program passes through it, and writes each entry,
 * return, goto and exceptional exit, with the user, system and real
 * clock ticks between them, to the profile file (tmon.out by default).
 *
 * Records are buffered in 8-byte slots and written in batches; the time
 * the writing takes is reported in the file and left out of the run's
 * totals. A forked child writes nothing: the first record it would write
 * switches the debugger hook off. */
#include "extsupport.h"

#include <cerrno>
#include <cstdio>
#include <sys/times.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

static constexpr const char* XS_VERSION = "20080331.00";
static constexpr const char* DEFAULT_OUT_FILE = "tmon.out";
static constexpr IV DEFAULT_BUFFER_LIMIT = 16384;
static constexpr size_t INITIAL_CAPACITY = 128;
/* Slots kept free past the fill before a mark: the most one mark adds. */
static constexpr size_t MARK_HEADROOM = 10;
/* The header's reserved slot for the run's totals. */
static constexpr int TOTALS_SLOT_WIDTH = 240;
/* VK_veskdb while profiling: calls through DB::sub (0x01), the sub's
 * address in $DB::sub (0x40), goto &sub calling DB::goto (0x80). */
static constexpr U32 PROFILE_DEBUG_FLAGS = 193;
/* Calibration: passes of calls, each of this many calls. */
static constexpr int CALIBRATION_ROUNDS = 100;
static constexpr int CALIBRATION_CALLS = 100;
static constexpr IV CALIBRATION_BUFFER_LIMIT = 1000000;

/* What a slot holds: a record tag, a number, or a name. */
union prof_slot {
    IV          number;
    const char* name;
};

/* Record tags; a mark record is its kind and the sub's identifier. */
enum prof_tag : IV {
    TAG_TIME = 1,     /* user, system, real deltas */
    TAG_NEW_SUB,      /* identifier, package, name */
    MARK_ENTRY,
    MARK_RETURN,
    MARK_GOTO,
    MARK_UNWIND,
};

struct prof_times {
    long user, sys, real;
    bool operator==(const prof_times&) const = default;
};

struct prof_state {
    long        ticks;
    char*       out_file_name;
    FILE*       out;
    long        slot_pos;
    IV          buffer_limit;
    pid_t       pid;
    prof_times  start_times, end_times, write_overhead, last_times;
    prof_slot*  buffer;
    size_t      capacity, fill;
    HV*         sub_ids;
    SV*         key;
    IV          total_marks;
    IV          id_counter;
    U32         debug_flags;
    IV          depth;
    /* The names buffered new-sub records point to, freed once written. */
    std::vector<char*> pending_names;
    /* Addresses from $DB::sub found to be value heads (see S_cv_at). */
    std::unordered_set<const void*> known_heads;
};

static prof_state g_prof_state;

static prof_times S_now(void) {
    struct tms t;
    const clock_t real = times(&t);
    return {(long)t.tms_utime, (long)t.tms_stime, (long)real};
}

static bool S_profiling_process(void) { return getpid() == g_prof_state.pid; }

static void S_grow_buffer(size_t capacity) {
    if (capacity > (size_t)-1 / sizeof(prof_slot))
        Vesk_croak("%s", VK_memory_wrap);
    g_prof_state.buffer = (prof_slot*)Vesk_safesysrealloc(g_prof_state.buffer,
                                                          capacity * sizeof(prof_slot));
    g_prof_state.capacity = capacity;
}

static void S_drop_pending_names(void) {
    for (char* name : g_prof_state.pending_names)
        Vesk_safesysfree(name);
    g_prof_state.pending_names.clear();
}

static const char* S_mark_format(IV kind) {
    switch (kind) {
    case MARK_ENTRY:  return "+ %lx\n";
    case MARK_RETURN: return "- %lx\n";
    case MARK_GOTO:   return "* %lx\n";
    case MARK_UNWIND: return "/ %lx\n";
    default:          return nullptr;
    }
}

static void S_write_mark(IV kind, IV id) {
    if (const char* const format = S_mark_format(kind))
        fprintf(g_prof_state.out, format, (unsigned long)id);
    else
        fprintf(g_prof_state.out, "Profiler unknown prof code %d\n", (int)kind);
}

static void S_write_time(const prof_times& d) {
    fprintf(g_prof_state.out, "@ %ld %ld %ld\n", d.user, d.sys, d.real);
}

static void S_write_new_sub(IV id, const char* pkg, const char* name) {
    fprintf(g_prof_state.out, "& %lx %s %s\n", (unsigned long)id, pkg, name);
}

/* Writes the first `count` slots of the buffer, then what the writing
 * took when it took measurable time. */
static void S_prof_dump_until(size_t count) {
    prof_state& s = g_prof_state;
    const prof_times before = S_now();
    for (size_t i = 0; i < count;) {
        const IV tag = s.buffer[i].number;
        if (tag == TAG_TIME) {
            S_write_time({(long)s.buffer[i + 1].number, (long)s.buffer[i + 2].number,
                          (long)s.buffer[i + 3].number});
            i += 4;
        } else if (tag == TAG_NEW_SUB) {
            S_write_new_sub(s.buffer[i + 1].number, s.buffer[i + 2].name, s.buffer[i + 3].name);
            i += 4;
        } else {
            S_write_mark(tag, s.buffer[i + 1].number);
            i += 2;
        }
    }
    S_drop_pending_names();
    fflush(s.out);
    const prof_times after = S_now();
    if (!(after == before)) {
        const prof_times d{after.user - before.user, after.sys - before.sys,
                           after.real - before.real};
        s.write_overhead.user += d.user;
        s.write_overhead.sys += d.sys;
        s.write_overhead.real += d.real;
        fprintf(s.out, "+ & Dazav::SubTimer::write\n");
        S_write_time(d);
        fprintf(s.out, "- & Dazav::SubTimer::write\n");
        s.last_times = after;
        fflush(s.out);
    }
}

/* The live sub at an address $DB::sub holds, else null. The debugger's
 * call hook puts the called sub's address there, but a script can put
 * any number there too, so the address is read only once it is known to
 * be a value head; the heads found are kept, a head stays one until the
 * arenas go at exit. */
static CV* S_cv_at(IV address) {
    const void* const p = (const void*)(intptr_t)address;
    auto& known = g_prof_state.known_heads;
    if (!VK_sv_arenaroot) {
        known.clear();
        return nullptr;
    }
    if (!known.count(p)) {
        if (!ext_is_value_head(p))
            return nullptr;
        known.insert(p);
    }
    SV* const sv = (SV*)p;
    return !SvIS_FREED(sv) && SvREFCNT(sv) && SvTYPE(sv) == SVt_PVCV ? (CV*)sv : nullptr;
}

/* $DB::sub itself; null once a script has undefined the whole glob. */
static SV* S_db_sub_sv(void) {
    return VK_DBsub && GvGP(VK_DBsub) ? GvSV(VK_DBsub) : nullptr;
}

/* The sub a call or goto is about, from $DB::sub: a sub's address, a
 * sub's name (declared when missing) or a reference to a sub; null for
 * anything else. */
static CV* S_db_find_cv(void) {
    SV* const sv = S_db_sub_sv();
    if (!sv)
        return nullptr;
    if (SvIOK(sv))
        return S_cv_at(SvIVX(sv));
    if (SvPOK(sv)) {
        STRLEN len;
        const char* const name = SvPV_const(sv, len);
        return Vesk_get_cvn_flags(name, len, GVFETCH_ADD);
    }
    if (SvROK(sv) && SvTYPE(SvRV(sv)) == SVt_PVCV)
        return (CV*)SvRV(sv);
    return nullptr;
}

static CV* S_db_get_cv(void) {
    if (CV* const cv = S_db_find_cv())
        return cv;
    SV* const sv = S_db_sub_sv();
    if (sv && (SvIOK(sv) || SvPOK(sv) || SvROK(sv)))
        Vesk_croak("SubTimer: $DB::sub names no subroutine");
    Vesk_croak("SubTimer: don't know what subroutine to profile");
}

XS(XS_Dazav__SubTimer_END);

/* The identifier of a sub, given (and announced) on its first mark; 0
 * for the profiler's own END, which is not profiled. */
static IV S_sub_id(CV* cv) {
    prof_state& s = g_prof_state;
    const char* pkg = "(null)";
    const char* name = "(null)";
    GV* const gv = CvGV(cv);
    if (gv && isGV_with_GP((SV*)gv)) {
        name = GvNAME(gv);
        if (GvSTASH(gv) && HvNAME(GvSTASH(gv)))
            pkg = HvNAME(GvSTASH(gv));
    }
    const STRLEN pkg_len = strlen(pkg), name_len = strlen(name);
    SV* const key = s.key;
    SvGROW(key, sizeof(CV*) + pkg_len + name_len + 11);
    char* k = SvPVX(key);
    memcpy(k, &cv, sizeof(CV*));
    memcpy(k + sizeof(CV*), pkg, pkg_len);
    memcpy(k + sizeof(CV*) + pkg_len, "::", 2);
    memcpy(k + sizeof(CV*) + pkg_len + 2, name, name_len);
    const I32 klen = (I32)(sizeof(CV*) + pkg_len + 2 + name_len);
    SV** const entry = hv_fetch(s.sub_ids, k, klen, 1);
    if (SvOK(*entry))
        return SvIV(*entry);
    const IV id = ++s.id_counter;
    Vesk_sv_setiv(*entry, id);
    if (CvXSUB(cv) == XS_Dazav__SubTimer_END)
        return 0;
    if (s.buffer_limit) {
        char* const pkg_copy = Vesk_savepvn(pkg, (I32)pkg_len);
        char* const name_copy = Vesk_savepvn(name, (I32)name_len);
        s.pending_names.push_back(pkg_copy);
        s.pending_names.push_back(name_copy);
        prof_slot* const slot = s.buffer + s.fill;
        slot[0].number = TAG_NEW_SUB;
        slot[1].number = id;
        slot[2].name = pkg_copy;
        slot[3].name = name_copy;
        s.fill += 4;
    } else if (S_profiling_process()) {
        S_write_new_sub(id, pkg, name);
        fflush(s.out);
    } else {
        VK_veskdb = 0;
    }
    return id;
}

/* Whether records have somewhere to go: from the boot's opening of the
 * profile file until the trailer closes it. Calls made outside that time
 * (the END block's own return, or every call when the file could not be
 * opened and the load died) run unrecorded. */
static bool S_recording(void) { return g_prof_state.out != nullptr; }

/* A mark of `kind` for the sub `cv`. */
static void S_prof_mark(IV kind, CV* cv) {
    prof_state& s = g_prof_state;
    if (!S_recording())
        return;
    if (s.buffer_limit && s.capacity < s.fill + MARK_HEADROOM)
        S_grow_buffer(s.capacity * 3 / 2);
    const prof_times now = S_now();
    if (!(now == s.last_times)) {
        const prof_times d{now.user - s.last_times.user, now.sys - s.last_times.sys,
                           now.real - s.last_times.real};
        if (s.buffer_limit) {
            prof_slot* const slot = s.buffer + s.fill;
            slot[0].number = TAG_TIME;
            slot[1].number = d.user;
            slot[2].number = d.sys;
            slot[3].number = d.real;
            s.fill += 4;
        } else if (S_profiling_process()) {
            S_write_time(d);
            fflush(s.out);
        }
    }
    s.last_times = now;

    const IV id = S_sub_id(cv);
    if (!id)
        return;
    s.total_marks++;
    if (s.buffer_limit) {
        s.buffer[s.fill].number = kind;
        s.buffer[s.fill + 1].number = id;
        s.fill += 2;
        if ((IV)s.fill > s.buffer_limit) {
            if (S_profiling_process())
                S_prof_dump_until(s.fill);
            else
                VK_veskdb = 0;
            s.fill = 0;
        }
    } else if (S_profiling_process()) {
        S_write_mark(kind, id);
        fflush(s.out);
    } else {
        VK_veskdb = 0;
    }
}

/* Run when the scope of a profiled call is left: a call left by an
 * exception gets one unwind mark per level it skipped. */
static void S_check_depth(void* saved) {
    const IV need = (IV)(intptr_t)saved;
    prof_state& s = g_prof_state;
    if (s.depth == need)
        return;
    if (s.depth < need) {
        Vesk_warn("garbled call depth when profiling");
        return;
    }
    /* Run while an exception unwinds: a $DB::sub the script spoilt costs
     * its unwind marks, not a second exception. */
    if (CV* const cv = S_db_find_cv())
        for (IV marks = s.depth - need; marks > 0; marks--)
            S_prof_mark(MARK_UNWIND, cv);
    s.depth = need;
}

/* Whether the running call is the debugger's call hook routing a sub
 * call here: the call op (or the op of a call from compiled code) is
 * marked for the debugger. A script's own call from the debugger's
 * package, or a compiled function's call, is not. */
static bool S_called_by_hook(void) {
    return VK_op && (VK_op->type == OP_ENTERSUB || VK_op->type == OP_NULL) &&
           (VK_op->private_ & OPpENTERSUB_DB);
}

XS(XS_DB_sub) {
    dXSARGS;
    (void)items;
    if (!S_called_by_hook())
        Vesk_croak("SubTimer: DB::sub is called only by the debugger's call hook");
    CV* const target = S_db_get_cv();
    /* A call of DB::sub itself that the hook routed here would call this
     * again with the same $DB::sub, without end. */
    if (CvISXSUB(target) && CvXSUB(target) == XS_DB_sub)
        Vesk_croak("SubTimer: DB::sub cannot profile itself");
    SV** const origmark = VK_stack_base + ax - 1;
    HV* const oldstash = VK_curstash;
    const I32 old_scopestack_ix = VK_scopestack_ix;
    const I32 old_cxstack_ix = cxstack_ix;
    prof_state& s = g_prof_state;

    /* Held for the call: the sub may drop its own last reference (by
     * redefining itself), and its return mark still names it. */
    SAVEFREESV(SvREFCNT_inc_simple_NN((SV*)target));
    Vesk_save_destructor_x(S_check_depth, (void*)(intptr_t)s.depth);
    s.depth++;
    S_prof_mark(MARK_ENTRY, target);
    PUSHMARK(origmark);
    const I32 want = OP_GIMME(VK_op, 0);
    (void)Vesk_call_sv((SV*)target, (want ? want : Vesk_block_gimme()) | G_NODEBUG);
    VK_curstash = oldstash;
    if (VK_scopestack_ix != old_scopestack_ix || cxstack_ix != old_cxstack_ix)
        Vesk_croak("panic: Dazav::SubTimer inconsistent subroutine return");
    S_prof_mark(MARK_RETURN, S_db_get_cv());
    s.depth--;
}

XS(XS_DB_goto) {
    dXSARGS;
    (void)items;
    S_prof_mark(MARK_GOTO, S_db_get_cv());
    XSRETURN_EMPTY;
}

/* The trailer: the run's totals over the header's reserved slot. */
static void S_prof_record(void) {
    prof_state& s = g_prof_state;
    s.end_times = S_now();
    if (s.buffer_limit) {
        S_prof_dump_until(s.fill);
        s.fill = 0;
    }
    fseek(s.out, s.slot_pos, SEEK_SET);
    fprintf(s.out, "$rrun_utime=%ld; $rrun_stime=%ld; $rrun_rtime=%ld;",
            s.end_times.user - s.start_times.user - s.write_overhead.user,
            s.end_times.sys - s.start_times.sys - s.write_overhead.sys,
            s.end_times.real - s.start_times.real - s.write_overhead.real);
    fprintf(s.out, "\n$total_marks=%ld", (long)s.total_marks);
    fclose(s.out);
    s.out = nullptr;
}

XS(XS_Dazav__SubTimer_END) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    if (VK_DBsub && g_prof_state.out && S_profiling_process())
        S_prof_record();
    XSRETURN_EMPTY;
}

XS(XS_Dazav__SubTimer_NONESUCH) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    XSRETURN_EMPTY;
}

/* The extra cost of profiled calls: a pass of calls routed through
 * DB::sub less a pass of the same calls made from the debugger's
 * package, which are not routed. */
static prof_times S_test_time(void) {
    prof_state& s = g_prof_state;
    CV* const probe = Vesk_get_cv("Dazav::SubTimer::NONESUCH_noxs", 0);
    if (!probe)
        return {0, 0, 0};
    HV* const oldstash = VK_curstash;
    const IV old_marks = s.total_marks, old_limit = s.buffer_limit;
    const U32 old_veskdb = VK_veskdb;
    const prof_times t0 = S_now();
    s.buffer_limit = CALIBRATION_BUFFER_LIMIT;
    prof_times mid{};
    for (HV* stash : {VK_defstash, VK_debstash}) {
        VK_curstash = stash;
        VK_veskdb = PROFILE_DEBUG_FLAGS;
        for (int round = 0; round < CALIBRATION_ROUNDS; round++) {
            s.fill = 0;
            S_drop_pending_names();
            for (int call = 0; call < CALIBRATION_CALLS; call++) {
                dSP;
                PUSHMARK(sp);
                PUTBACK;
                const I32 n = Vesk_call_sv((SV*)probe, G_SCALAR);
                VK_stack_sp -= n;
            }
        }
        if (stash == VK_defstash)
            mid = S_now();
    }
    const prof_times t2 = S_now();
    s.fill = 0;
    S_drop_pending_names();
    VK_curstash = oldstash;
    s.total_marks = old_marks;
    s.buffer_limit = old_limit;
    VK_veskdb = old_veskdb;
    return {(mid.user - t0.user) - (t2.user - mid.user), (mid.sys - t0.sys) - (t2.sys - mid.sys),
            (mid.real - t0.real) - (t2.real - mid.real)};
}

static void S_prof_recordheader(void) {
    prof_state& s = g_prof_state;
    fprintf(s.out, "#fOrTyTwO\n");
    fprintf(s.out, "$hz=%ld;\n", (long)sysconf(_SC_CLK_TCK));
    fprintf(s.out, "$XS_VERSION='SubTimer %s';\n", XS_VERSION);
    fprintf(s.out, "# All values are given in HZ\n");
    const prof_times over = S_test_time();
    fprintf(s.out, "$over_utime=%ld; $over_stime=%ld; $over_rtime=%ld;\n", over.user, over.sys,
            over.real);
    fprintf(s.out, "$over_tests=%d;\n", CALIBRATION_ROUNDS * CALIBRATION_CALLS);
    s.slot_pos = ftell(s.out);
    fprintf(s.out, "%*s\n", TOTALS_SLOT_WIDTH, "");
    fprintf(s.out, "\n");
    fprintf(s.out, "PART2\n");
    fflush(s.out);
}

/* A decimal setting from the environment, or the default. */
static long S_env_number(const char* name, long fallback) {
    const char* const text = getenv(name);
    return text ? strtol(text, nullptr, 10) : fallback;
}

static const xs_function S_functions[] = {
    {"Dazav::SubTimer::END", XS_Dazav__SubTimer_END, nullptr},
    {"Dazav::SubTimer::NONESUCH", XS_Dazav__SubTimer_NONESUCH, nullptr},
    {nullptr, nullptr, nullptr},
};

static const xs_function S_hooks[] = {
    {"DB::sub", XS_DB_sub, nullptr},
    {"DB::goto", XS_DB_goto, nullptr},
    {nullptr, nullptr, nullptr},
};

extern "C" VK_EXPORT void boot_Dazav__SubTimer(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "SubTimer");
    prof_state& s = g_prof_state;
    s.buffer_limit = DEFAULT_BUFFER_LIMIT;
    s.capacity = INITIAL_CAPACITY;
    if (!VK_DBsub)
        Vesk_croak("SubTimer: run vesk with -d to use SubTimer.\n");
    {
        const U8 old_dowarn = VK_dowarn;
        VK_dowarn = 0;
        Vesk_xs_register(S_hooks, "SubTimer");
        VK_dowarn = old_dowarn;
    }
    if (VK_DBsingle)
        Vesk_sv_setiv(VK_DBsingle, 0);

    s.ticks = S_env_number("VESK_SUBTIMER_TICKS", sysconf(_SC_CLK_TCK));
    const char* const out_name = getenv("VESK_SUBTIMER_OUT_FILE_NAME");
    s.out_file_name = Vesk_savepv(out_name ? out_name : DEFAULT_OUT_FILE);
    s.buffer_limit = S_env_number("VESK_SUBTIMER_BUFFER", DEFAULT_BUFFER_LIMIT);
    s.out = fopen(s.out_file_name, "w");
    if (!s.out)
        Vesk_croak("SubTimer: unable to write '%s', errno = %d\n", s.out_file_name, errno);

    s.debug_flags = PROFILE_DEBUG_FLAGS;
    s.sub_ids = Vesk_newHV();
    s.key = Vesk_newSV(256);
    Vesk_sv_setpvn(s.key, "", 0);
    s.pid = getpid();
    S_grow_buffer(s.capacity);
    S_prof_recordheader();
    s.start_times = s.last_times = S_now();
    VK_veskdb = s.debug_flags;
    Vesk_xs_boot_epilog(ax);
}
