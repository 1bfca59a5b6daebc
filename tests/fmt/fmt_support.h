/* Test support: a byte target and stand-in values for the formatting
 * engine, so that both argument modes run without the value layer. */
#pragma once
#include <cstdarg>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>
#include "vesk.h"

namespace fmt_test {

/* A stand-in value: the forms a real value would convert to. */
struct Val {
    // The fields are independent and nothing keeps them in step, so a test can set forms that
    // disagree.
    std::string pv;
    bool utf8 = false;
    IV iv = 0;
    UV uv = 0;
    NV nv = 0;
    bool alpha_version = false;
    // set and set_to record a store made through the table; reads counts the numeric and string
    // conversions, so a test can tell how often an argument was fetched.
    bool set = false;
    UV set_to = 0;
    int reads = 0;
};

// Growing a deque at its end does not move its elements, so every pointer returned stays valid
// until the process ends.
inline Val* V(Val v) {
    static std::deque<Val> pool;
    pool.push_back(std::move(v));
    return &pool.back();
}
inline Val* I(IV i) { Val v; v.pv = std::to_string(i); v.iv = i; v.uv = (UV)i; v.nv = (NV)i; return V(v); }
inline Val* N(NV n) {
    Val v; char b[64]; snprintf(b, sizeof b, "%.15g", n);
    // Converting a negative floating value straight to an unsigned type is undefined, so it goes
    // through IV: -3.0 becomes -3 and then wraps.
    v.pv = b; v.iv = (IV)n; v.uv = n < 0 ? (UV)(IV)n : (UV)n; v.nv = n; return V(v);
}
// The numbers come from the leading part of the text: "12abc" gives 12, and text with no leading
// number gives 0.
inline Val* S(std::string s, bool utf8 = false) {
    Val v; v.pv = s; v.utf8 = utf8; v.iv = strtoll(s.c_str(), nullptr, 10);
    v.uv = (UV)v.iv; v.nv = strtod(s.c_str(), nullptr); return V(v);
}
// The result is only a disguised Val pointer. It may be passed to the functions of ops() but never
// to code that looks inside a real SV.
inline SV* as_sv(Val* v) { return reinterpret_cast<SV*>(v); }
inline Val* val(SV* s) { return reinterpret_cast<Val*>(s); }

// One object shared by all callers, so its reads and set marks carry over from one test to the
// next.
inline Val* missing() { static Val m; return &m; }

inline const vesk_fmt_argops* ops() {
    // Entries are matched to the members of vesk_fmt_argops by position, so their order must
    // follow that struct.
    static const vesk_fmt_argops table = {
        [](SV* s) { val(s)->reads++; return val(s)->iv; },
        [](SV* s) { val(s)->reads++; return val(s)->uv; },
        [](SV* s) { val(s)->reads++; return val(s)->nv; },
        [](SV* s, STRLEN* len, bool* utf8) -> const char* {
            Val* v = val(s); v->reads++; *len = v->pv.size(); *utf8 = v->utf8; return v->pv.c_str();
        },
        [](SV* s) { return val(s)->utf8; },
        [](SV* s, UV u) { val(s)->set = true; val(s)->set_to = u; },
        [](SV* s, const char** pv, STRLEN* len, bool* utf8) -> int {
            Val* v = val(s);
            // Warns and returns before the outputs are written, so on -1 the caller has no string
            // to use.
            if (v->alpha_version) {
                Vesk_warner(24, "vector argument not supported with alpha versions");
                return -1;
            }
            *pv = v->pv.c_str(); *len = v->pv.size(); *utf8 = v->utf8; return 0;
        },
        as_sv(missing()),
    };
    return &table;
}

/* A target over a std::string. */
struct Target {
    // t.owner points back at this object and t.pv into buf, so a Target has to stay where it was
    // built; pass it by reference, as vfmt does.
    std::string buf;
    vesk_fmt_target t{};
    explicit Target(bool utf8 = false, std::string start = "") {
        t.owner = this;
        t.grow = [](vesk_fmt_target* tt, STRLEN need) {
            auto* me = static_cast<Target*>(tt->owner);
            // Resizing may move the bytes, so pv and len are refreshed each time. The old contents
            // are kept as far as the new size allows.
            me->buf.resize(need);
            tt->pv = me->buf.data();
            tt->len = me->buf.size();
        };
        t.commit = [](vesk_fmt_target*) {};
        // Needs owner and grow to be set already. The extra byte is for the terminator: "abc" asks
        // for 4 and leaves cur at 3.
        t.grow(&t, start.size() + 1);
        memcpy(t.pv, start.data(), start.size());
        t.cur = start.size();
        t.pv[t.cur] = 0;
        t.utf8 = utf8;
    }
    // Cuts at cur because buf may be larger than the text written.
    std::string str() const { return std::string(t.pv, t.cur); }
};

/* Value-array mode. */
inline std::string vfmt(Target& tg, const std::string& pat, std::vector<Val*> args) {
    std::vector<SV*> svs;
    for (Val* v : args) svs.push_back(as_sv(v));
    // The null list pointer goes with the value array, while lfmt passes a list and no array. The
    // explicit length lets a pattern contain zero bytes.
    Vesk_fmt_vcatpvfn(&tg.t, pat.c_str(), pat.size(), nullptr, svs.data(), (I32)svs.size(), ops());
    return tg.str();
}
inline std::string vfmt(const std::string& pat, std::vector<Val*> args) {
    Target tg;
    return vfmt(tg, pat, std::move(args));
}

/* List mode. */
inline std::string lfmt(const char* pat, ...) {
    Target tg;
    va_list ap;
    va_start(ap, pat);
    Vesk_fmt_vcatpvfn(&tg.t, pat, strlen(pat), &ap, nullptr, 0, ops());
    va_end(ap);
    return tg.str();
}

/* Runs `f` under a frame; returns the code it landed with (0: no jump). */
template <class F> int catching(F&& f) {
    int ret;
    JMPENV_PUSH(env, ret);
    if (ret == 0)
        f();
    JMPENV_CATCH(env, ret);
    JMPENV_POP(env);
    return ret;
}

/* Errors land here instead of ending the process: the message is kept
 * and the jump goes to the innermost frame with code 3. */
inline std::string& last_error() { static std::string e; return e; }
inline void die_to_frame(const char* msg, STRLEN len, bool) {
    // The message is copied before the jump, which leaves the frames that may own it. A null
    // message is recorded as "<rethrow>".
    last_error() = msg ? std::string(msg, len) : std::string("<rethrow>");
    JMPENV_JUMP(3);
}

inline const vesk_curop_names* sprintf_op() {
    static const vesk_curop_names n = {"sprintf", "sprintf", 2};
    return &n;
}
inline const vesk_curop_names* printf_op() {
    static const vesk_curop_names n = {"printf", "printf", 1};
    return &n;
}

}  // namespace fmt_test
