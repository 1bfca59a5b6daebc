// The print and say op body: separators, say's newline, unopened and
// read-only handles, autoflush.
#include <gtest/gtest.h>

#include "vesk.h"
#include "support/drain.h"
#include "support/core.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// The core is set up once for the suite, while each test has its own pipe, output glob and
// separator glob, so nothing carries over.
class PrintOp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vesk_test::ensure_core();
    }
    void SetUp() override {
        VeskIO_stdstreams();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        rd = fds[0];
        fcntl(rd, F_SETFL, O_NONBLOCK);
        out_gv = (GV*)Vesk_newSV(0);
        Vesk_gv_init(out_gv, nullptr, "OUT", 3, 0);
        IO* io = GvIOn(out_gv);
        IoOFP(io) = IoIFP(io) = VeskIO_fdopen(fds[1], "w");
        IoTYPE(io) = '>';
        ofs_gv = (GV*)Vesk_newSV(0);
        Vesk_gv_init(ofs_gv, nullptr, ",", 1, 0);
        // The glob has no value yet, so print uses no field separator until a test gives it one.
        VK_ofsgv = ofs_gv;
        VK_ors_sv = nullptr;
        op = {};
    }
    void TearDown() override {
        // The handle is closed before its glob is released, and the global pointer to the
        // separator glob is cleared before that glob goes too.
        Vesk_io_close(GvIOp(out_gv), false);
        SvREFCNT_dec((SV*)out_gv);
        VK_ofsgv = nullptr;
        SvREFCNT_dec((SV*)ofs_gv);
        close(rd);
    }
    // Runs the body on `items` with the handle stacked first (or the
    // default output when `handle` is null); returns its one result.
    SV* run(unsigned type, GV* handle, std::initializer_list<SV*> items) {
        op.type = type;
        op.flags = handle ? OPf_STACKED : 0;
        OP* saved = VK_op;
        VK_op = &op;
        SV** sp = VK_stack_sp;
        // The mark records where the arguments begin: everything above it belongs to this call,
        // with the handle first when the flag says so.
        PUSHMARK(sp);
        if (handle)
            *++sp = (SV*)handle;
        for (SV* sv : items)
            *++sp = Vesk_sv_2mortal(sv);
        // `sp` is a local copy, so the global pointer must be updated before the op reads its
        // arguments.
        VK_stack_sp = sp;
        Vesk_pp_print();
        VK_op = saved;
        // The op replaces its arguments with one result. Popping that leaves the stack as it was
        // before the call.
        SV* result = *VK_stack_sp--;
        return result;
    }
    // The handle buffers its output, so without the flush the pipe would still be empty.
    std::string out() {
        Vesk_VeskIO_flush(IoOFP(GvIOp(out_gv)));
        return drain(rd);
    }
    static SV* pv(const char* s) { return Vesk_newSVpv(s, 0); }
    int rd = -1;
    GV* out_gv = nullptr;
    GV* ofs_gv = nullptr;
    OP op{};
};

TEST_F(PrintOp, ItemsBackToBackWithoutSeparators) {
    // The result is compared by address, as the op returns the shared yes or undef value itself.
    EXPECT_EQ(run(OP_PRINT, out_gv, {pv("a"), pv("b"), Vesk_newSViv(3)}), &VK_sv_yes);
    EXPECT_EQ(out(), "ab3");
}

TEST_F(PrintOp, FieldAndRecordSeparators) {
    (void)GvSVn(ofs_gv);
    Vesk_sv_setpvn(GvSV(ofs_gv), "-", 1);
    SV* ors = pv("!\n");
    VK_ors_sv = ors;
    EXPECT_EQ(run(OP_PRINT, out_gv, {pv("a"), pv("b"), pv("c")}), &VK_sv_yes);
    // "-" comes only between items, and the record separator once, after the last one.
    EXPECT_EQ(out(), "a-b-c!\n");
    // say ignores $\ and adds one newline
    EXPECT_EQ(run(OP_SAY, out_gv, {pv("x")}), &VK_sv_yes);
    EXPECT_EQ(out(), "x\n");
    // The global merely points at `ors`, so it is cleared before the value is released.
    VK_ors_sv = nullptr;
    SvREFCNT_dec(ors);
}

TEST_F(PrintOp, EmptySeparatorStillSeparates) {
    (void)GvSVn(ofs_gv);
    Vesk_sv_setpvn(GvSV(ofs_gv), "", 0);
    EXPECT_EQ(run(OP_PRINT, out_gv, {pv("a"), pv("b")}), &VK_sv_yes);
    EXPECT_EQ(out(), "ab");
}

TEST_F(PrintOp, DefaultOutputHandle) {
    GV* saved = VK_defoutgv;
    // With a null handle run() leaves the stacked flag off, so the op has to look here for its
    // output.
    VK_defoutgv = out_gv;
    EXPECT_EQ(run(OP_PRINT, nullptr, {pv("default")}), &VK_sv_yes);
    VK_defoutgv = saved;
    EXPECT_EQ(out(), "default");
}

TEST_F(PrintOp, HandleWithoutIoOrOutputFails) {
    GV* none = (GV*)Vesk_newSV(0);
    Vesk_gv_init(none, nullptr, "NONE", 4, 0);
    errno = 0;
    EXPECT_EQ(run(OP_PRINT, none, {pv("x")}), &VK_sv_undef);
    EXPECT_EQ(errno, EBADF);
    // a handle open only for reading
    IO* io = GvIOn(none);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Now the glob has an IO record but only its input stream is set, which must fail in the same
    // way as having none.
    IoIFP(io) = VeskIO_fdopen(fds[0], "r");
    close(fds[1]);
    errno = 0;
    EXPECT_EQ(run(OP_PRINT, none, {pv("x")}), &VK_sv_undef);
    EXPECT_EQ(errno, EBADF);
    Vesk_io_close(io, false);
    SvREFCNT_dec((SV*)none);
}

TEST_F(PrintOp, AutoflushWritesAtOnce) {
    IoFLAGS(GvIOp(out_gv)) |= IOf_FLUSH;
    EXPECT_EQ(run(OP_PRINT, out_gv, {pv("now")}), &VK_sv_yes);
    // Uses drain() directly, since out() flushes first and would hide a missing autoflush.
    EXPECT_EQ(drain(rd), "now") << "no flush needed";
}

}  // namespace
