/* A fixture for the op-tree builder: a constructed interpreter with a main
 * code value being compiled, warnings collected instead of printed, and a
 * save-stack scope around each test. */
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/interp_fixture.h"
#include "vesk.h"

namespace optree_test {

inline std::vector<std::string>& warnings() {
    static std::vector<std::string> w;
    return w;
}

inline bool collect_warning(SV*, const char* msg, STRLEN len, bool, bool warn) {
    if (!warn)
        return false;
    warnings().emplace_back(msg, len);
    return true;
}

/* Whether some collected warning contains `needle`. */
inline bool warned(const std::string& needle) {
    for (const auto& w : warnings())
        if (w.find(needle) != std::string::npos)
            return true;
    return false;
}

class Compiling : public skel_test::Interp {
protected:
    void SetUp() override {
        Interp::SetUp();
        warnings().clear();
        hook_ = Vesk_newSV(0);
        VK_warnhook = hook_;
        VK_mess_seams.run_hook = collect_warning;
        VK_dowarn = G_WARN_ON;
        ENTER;
        Vesk_save_vptr(&VK_compcv);
        main_cv = (CV*)Vesk_newSV_type(SVt_PVCV);
        CvFLAGS(main_cv) |= CVf_UNIQUE;
        VK_compcv = main_cv;
        CvPADLIST(main_cv) = Vesk_pad_new(0);
        VK_cop_seqmax = 1;
    }
    void TearDown() override {
        LEAVE;
        Vesk_pad_undef(main_cv);
        SvREFCNT_dec(main_cv);
        VK_comppad = nullptr;
        VK_curpad = nullptr;
        VK_comppad_name = nullptr;
        VK_warnhook = nullptr;
        SvREFCNT_dec(hook_);
        Interp::TearDown();
    }

    /* The main package as the parse phase sets it up, made current. */
    static void enter_main_package() {
        VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
        Vesk_hv_name_set(VK_defstash, "main", 4, 0);
        GV* const gv = Vesk_gv_fetchpv("main::", GVFETCH_ADD, SVt_PVHV);
        SvREFCNT_dec((SV*)GvHV(gv));
        GvHV(gv) = (HV*)SvREFCNT_inc((SV*)VK_defstash);
        VK_curstash = VK_defstash;
    }

    /* Start compiling a sub nested in the code being compiled now. */
    CV* start_sub(U32 cvflags) {
        CV* const outside = VK_compcv;
        Vesk_save_vptr(&VK_compcv);
        CV* const cv = (CV*)Vesk_newSV_type(SVt_PVCV);
        CvFLAGS(cv) |= (cv_flags_t)cvflags;
        CvOUTSIDE(cv) = (CV*)SvREFCNT_inc(outside);
        CvOUTSIDE_SEQ(cv) = VK_cop_seqmax;
        VK_compcv = cv;
        CvPADLIST(cv) = Vesk_pad_new(PADNEW_SAVE | PADNEW_SAVESUB);
        return cv;
    }

    /* Declare and introduce a lexical, as a finished statement would. */
    PADOFFSET declare(const char* name) {
        const PADOFFSET off = Vesk_pad_add_name(name, strlen(name), 0, nullptr, nullptr);
        Vesk_intro_my();
        return off;
    }

    PADOFFSET find(const char* name) { return Vesk_pad_findmy(name, strlen(name), 0); }

    CV* main_cv = nullptr;
    SV* hook_ = nullptr;
};

}  // namespace optree_test
