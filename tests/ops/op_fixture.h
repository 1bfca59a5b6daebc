/* One op run at a time on a hand-built stack: the op record, a two-slot
 * pad whose slot 1 is the op's target, a run-time statement (so that
 * read-only values are enforced) and the values a test made. */
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "support/interp_fixture.h"

namespace ops_test {

inline std::string str(SV* sv) {
    STRLEN len;
    const char* p = SvPV(sv, len);
    return std::string(p, len);
}

template <class Record>
class OneOp : public skel_test::Interp {
protected:
    static constexpr PADOFFSET TARG = 1;
    void SetUp() override {
        Interp::SetUp();
        pad_[0] = nullptr;
        pad_[TARG] = Vesk_newSV(0);
        saved_pad_ = VK_curpad;
        VK_curpad = pad_;
        op_ = (Record*)Vesk_safesyscalloc(1, sizeof(Record));
        saved_cop_ = VK_curcop;
        runcop_ = VK_compiling;
        VK_curcop = &runcop_;
    }
    void TearDown() override {
        VK_curcop = saved_cop_;
        Vesk_safesysfree(op_);
        VK_curpad = saved_pad_;
        SvREFCNT_dec(pad_[TARG]);
        for (SV* sv : made_)
            SvREFCNT_dec(sv);
        Interp::TearDown();
    }
    void make(unsigned type, U8 flags = 0, U8 priv = 0) {
        op_->type = type;
        op_->ppaddr = VK_ppaddr[type];
        op_->flags = flags;
        op_->private_ = priv;
        op_->targ = TARG;
    }
    /* Values the fixture frees at the end. */
    SV* keep(SV* sv) { made_.push_back(sv); return sv; }
    SV* pv(const char* s) { return keep(Vesk_newSVpvn(s, strlen(s))); }
    SV* iv(IV i) { return keep(Vesk_newSViv(i)); }
    SV* nv(NV n) { return keep(Vesk_newSVnv(n)); }
    SV* undef() { return keep(Vesk_newSV(0)); }
    SV* targ() { return pad_[TARG]; }

    SV* pad_[2];
    SV** saved_pad_ = nullptr;
    Record* op_ = nullptr;
    COP runcop_{};
    COP* saved_cop_ = nullptr;
    std::vector<SV*> made_;
};

}  // namespace ops_test
