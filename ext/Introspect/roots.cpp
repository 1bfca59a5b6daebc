/* roots.cpp: the ways in. The interpreter's roots (the main program, the
 * queues of special blocks, the stashes, the hooks) as objects, any
 * reference as an object, and the two walks over an op tree: in tree
 * order calling a script method on every op, and in execution order
 * listing the ops. The execution-order walk uses each op's `opt` bit,
 * which the peephole pass leaves set, as its visited mark and clears it:
 * a second walk over the same ops lists nothing. */
#include "introspect.h"

#include <string>
#include <vector>

/* ---- Roots --------------------------------------------------------------- */
static SV* S_comppadlist(void) {
    CV* const cv = VK_main_cv ? VK_main_cv : VK_compcv;
    return cv ? (SV*)CvPADLIST(cv) : nullptr;
}

struct value_root { const char* name; SV* (*read)(void); };
static const value_root S_value_roots[] = {
    {"Introspect::init_av", [] { return (SV*)VK_initav; }},
    {"Introspect::check_av", [] { return (SV*)VK_checkav_save; }},
    {"Introspect::unitcheck_av", [] { return (SV*)VK_unitcheckav_save; }},
    {"Introspect::begin_av", [] { return (SV*)VK_beginav_save; }},
    {"Introspect::end_av", [] { return (SV*)VK_endav; }},
    {"Introspect::inc_gv", [] { return (SV*)VK_incgv; }},
    {"Introspect::main_cv", [] { return (SV*)VK_main_cv; }},
    {"Introspect::comppadlist", S_comppadlist},
    {"Introspect::sv_undef", [] { return &VK_sv_undef; }},
    {"Introspect::sv_yes", [] { return &VK_sv_yes; }},
    {"Introspect::sv_no", [] { return &VK_sv_no; }},
    {"Introspect::curstash", [] { return (SV*)VK_curstash; }},
    {"Introspect::defstash", [] { return (SV*)VK_defstash; }},
    {"Introspect::formfeed", [] { return VK_formfeed; }},
    {"Introspect::warnhook", [] { return VK_warnhook; }},
    {"Introspect::diehook", [] { return VK_diehook; }},
};

XS(XS_Introspect_value_root) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    XS_EXTEND(1);
    intro_return_sv(ax, intro_new_sv(intro_row(S_value_roots, cv).read()));
}

struct op_root { const char* name; OP* (*read)(void); };
static const op_root S_op_roots[] = {
    {"Introspect::main_root", [] { return VK_main_root; }},
    {"Introspect::main_start", [] { return VK_main_start; }},
};

XS(XS_Introspect_op_root) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    XS_EXTEND(1);
    intro_line_set({LINE_MAIN, nullptr, VK_main_root});
    intro_return_sv(ax, intro_new_op(intro_row(S_op_roots, cv).read()));
}

struct number_root { const char* name; IV (*read)(void); bool is_uv; };
static const number_root S_number_roots[] = {
    {"Introspect::amagic_generation", [] { return (IV)VK_amagic_generation; }, false},
    {"Introspect::sub_generation", [] { return (IV)(UV)VK_sub_generation; }, false},
    {"Introspect::dowarn", [] { return (IV)VK_dowarn; }, true},
};

XS(XS_Introspect_number_root) {
    dXSARGS;
    if (items != 0)
        Vesk_croak_xs_usage(cv, "");
    XS_EXTEND(1);
    const number_root& row = intro_row(S_number_roots, cv);
    if (row.is_uv)
        ext_return_uv(ax, (UV)row.read());
    else
        ext_return_iv(ax, row.read());
}

/* ---- Objects from references ------------------------------------------- */
XS(XS_Introspect_svref_2object) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    if (!SvROK(ST(0)))
        Vesk_croak("argument is not a reference");
    intro_return_sv(ax, intro_new_sv(SvRV(ST(0))));
}

XS(XS_Introspect_address) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sv");
    ext_return_iv(ax, (IV)(uintptr_t)ST(0));
}

/* ---- The tree walk --------------------------------------------------------- */
static void S_call_method(SV* opsv, const char* method) {
    dSP;
    PUSHMARK(sp);
    XPUSHs(opsv);
    PUTBACK;
    Vesk_call_method(method, G_DISCARD);
}

/* Every op before its kids, kids in sibling order, the replacement root
 * of a substitution after the pattern op's kids. The walk keeps its own
 * list of ops still to visit rather than recursing, so a deep tree costs
 * no C stack; each op visited gets a new mortal object, the root the
 * caller's own reference. */
static void S_walkoptree(SV* root_ref, const OP* root, const char* method) {
    /* The methods are script code: they may drop the caller's object or
     * undefine the sub. The walk holds the tree's owner and stops when the
     * tree it was walking is gone. */
    const intro_line line = intro_line_now();
    if (line.kind == LINE_CODE)
        (void)Vesk_sv_2mortal(SvREFCNT_inc(line.owner));
    std::vector<const OP*> todo{root};
    std::vector<const OP*> kids;
    bool at_root = true;
    while (!todo.empty()) {
        const OP* const o = todo.back();
        todo.pop_back();
        intro_line_set(line);
        SV* const opsv = at_root ? Vesk_sv_mortalcopy(root_ref) : intro_new_op(o);
        at_root = false;
        if (intro_my_cxt.walk_debug)
            S_call_method(opsv, "walkoptree_debug");
        S_call_method(opsv, method);
        if (!intro_line_live(line))
            Vesk_croak("%s", "Introspect::walkoptree: the op tree was freed during the walk");
        if (!o)
            continue;
        if (intro_cc_opclass(o) == OPCI_PMOP && o->type != OP_PUSHRE && cPMOPx(o)->pmreplroot)
            todo.push_back(cPMOPx(o)->pmreplroot);
        if (o->flags & OPf_KIDS) {
            kids.clear();
            for (const OP* kid = cUNOPx(o)->first; kid; kid = kid->sibling)
                kids.push_back(kid);
            todo.insert(todo.end(), kids.rbegin(), kids.rend());
        }
    }
}

XS(XS_Introspect_walkoptree) {
    dXSARGS;
    const OP* const root = static_cast<const OP*>(intro_take(cv, ax, items, KIND_WALK, 2, "opsv, method"));
    SV* const opsv = ST(0);
    const std::string method = SvPV_nolen(ST(1));
    S_walkoptree(opsv, root, method.c_str());
    XSRETURN_EMPTY;
}

/* Called as a function the switch is the first argument; called as a
 * method (more than one argument) the one after the class name. */
XS(XS_Introspect_walkoptree_debug) {
    dXSARGS;
    const I32 old = intro_my_cxt.walk_debug;
    if (items > 0 && SvTRUE(ST(items > 1 ? 1 : 0)))
        intro_my_cxt.walk_debug = 1;
    XS_EXTEND(1);
    ext_return_iv(ax, old);
}

/* ---- The execution-order walk -------------------------------------------- */
/* The ops from `start` in execution order, each branch (a logical op's
 * other path, a loop's exits, a substitution's replacement, a sort
 * block) listed before the chain goes on. Branches still to list wait on
 * a stack of their own, so nesting costs no C stack. */
static void S_oplist(OP* start, std::vector<OP*>& out) {
    std::vector<OP*> pending;
    OP* o = start;
    for (;;) {
        while (o && o->opt) {
            o->opt = 0;
            out.push_back(o);
            if (o->type == OP_SUBST) {
                pending.push_back(o->next);
                o = cPMOPx(o)->pmreplstart;
                continue;
            }
            if (o->type == OP_SORT && (o->flags & (OPf_STACKED | OPf_SPECIAL)) == (OPf_STACKED | OPf_SPECIAL)) {
                OP* kid = cUNOPx(o)->first;
                kid = kid ? kid->sibling : nullptr;
                kid = kid && (kid->flags & OPf_KIDS) ? cUNOPx(kid)->first : nullptr;
                kid = kid && (kid->flags & OPf_KIDS) ? cUNOPx(kid)->first : nullptr;
                pending.push_back(o->next);
                o = kid ? kid->next : nullptr;
                continue;
            }
            switch (OP_CLASS_CODE(o->type)) {
            case OPCLASS_LOGOP:
                pending.push_back(o->next);
                o = cLOGOPx(o)->other;
                continue;
            case OPCLASS_LOOP:
                pending.push_back(o->next);
                pending.push_back(cLOOPx(o)->redoop);
                pending.push_back(cLOOPx(o)->nextop);
                o = cLOOPx(o)->lastop;
                continue;
            default:
                o = o->next;
            }
        }
        if (pending.empty())
            return;
        o = pending.back();
        pending.pop_back();
    }
}

XS(XS_Introspect__OP_oplist) {
    dXSARGS;
    OP* const start = intro_arg<OP>(cv, ax, items, KIND_OP);
    std::vector<OP*> ops;
    S_oplist(start, ops);
    XS_EXTEND((I32)ops.size());
    for (size_t i = 0; i < ops.size(); i++)
        ST(i) = intro_new_op(ops[i]);
    XSRETURN((I32)ops.size());
}

void intro_boot_roots(void) {
    intro_register_rows(S_value_roots, XS_Introspect_value_root);
    intro_register_rows(S_op_roots, XS_Introspect_op_root);
    intro_register_rows(S_number_roots, XS_Introspect_number_root);
    static const xs_function functions[] = {
        {"Introspect::walkoptree", XS_Introspect_walkoptree, nullptr},
        {"Introspect::walkoptree_debug", XS_Introspect_walkoptree_debug, nullptr},
        {"Introspect::address", XS_Introspect_address, nullptr},
        {"Introspect::svref_2object", XS_Introspect_svref_2object, nullptr},
        {"Introspect::OP::oplist", XS_Introspect__OP_oplist, nullptr},
        {nullptr, nullptr, nullptr},
    };
    Vesk_xs_register(functions, INTRO_FILE);
}
