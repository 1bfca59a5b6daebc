/* The value core where it meets globs: glob copies, slot assignment,
 * handles, reset. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vesk.h"
#include "support/core.h"

/* Stand-in until the op-tree unit provides the prototype check; weak so
 * the real one replaces it. */
extern "C" {
__attribute__((weak)) void Vesk_cv_ckproto_len(const CV*, const GV*, const char*, STRLEN) {}
}

namespace {

using vesk_test::croak_of;

std::string pv(SV* sv) { return std::string(SvPVX(sv), SvCUR(sv)); }

/* A string table, a main package and a statement running with every
 * warning on. */
class GlobValues : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!VK_stack_base)
            Vesk_init_stacks();  // freeing a sub opens a scope
        if (!VK_strtab) {
            VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
            SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
            Vesk_hv_ksplit(VK_strtab, 512);
        }
        if (!VK_defstash) {
            VK_defstash = (HV*)Vesk_newSV_type(SVt_PVHV);
            Vesk_hv_name_set(VK_defstash, "main", 4, 0);
            GV* gv = Vesk_gv_fetchpv("main::", GVFETCH_ADD, SVt_PVHV);
            SvREFCNT_dec((SV*)GvHV(gv));
            GvHV(gv) = (HV*)SvREFCNT_inc((SV*)VK_defstash);
        }
        VK_curstash = VK_defstash;
    }
    void SetUp() override
    {
        saved_seams_ = VK_mess_seams;
        saved_cop_ = VK_curcop;
        VK_mess_seams.die_where = vesk_test::croak_to_frame;
        cop_ = COP{};
        cop_.warnings = WARNINGS_ALL;
        VK_curcop = &cop_;
    }
    void TearDown() override
    {
        FREETMPS;
        VK_mess_seams = saved_seams_;
        VK_curcop = saved_cop_;
    }
    template <class F> std::string stderr_of(F&& f)
    {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }
    static GV* glob(const char* name, svtype type = SVt_PV)
    {
        return Vesk_gv_fetchpv(name, GVFETCH_ADD, type);
    }
    COP cop_{};
    vesk_mess_seams saved_seams_{};
    COP* saved_cop_ = nullptr;
};

TEST_F(GlobValues, AGlobCopySharesTheGpUntilAStringReplacesIt)
{
    GV* gv = glob("main::copied");
    const U32 sharers = GvREFCNT(gv);
    SV* sv = Vesk_newSVpvn("plain", 5);
    Vesk_sv_setsv_flags(sv, (SV*)gv, SV_OPT_ASSIGN);
    ASSERT_EQ(SvTYPE(sv), SVt_PVGV);
    EXPECT_TRUE(SvFAKE(sv));
    EXPECT_TRUE(isGV_with_GP(sv));
    EXPECT_EQ(GvGP(sv), GvGP(gv));
    EXPECT_EQ(GvREFCNT(gv), sharers + 1);
    EXPECT_STREQ(GvNAME(sv), "copied");

    /* A copy of the copy is one more alias. */
    SV* name = Vesk_newSV(0);
    Vesk_sv_setsv_flags(name, sv, SV_OPT_ASSIGN);
    EXPECT_EQ(GvGP(name), GvGP(gv));
    EXPECT_EQ(GvREFCNT(gv), sharers + 2);

    SV* text = Vesk_newSVpvn("hello", 5);
    Vesk_sv_setsv_flags(sv, text, SV_OPT_ASSIGN);
    EXPECT_EQ(SvTYPE(sv), SVt_PVMG);
    EXPECT_FALSE(isGV_with_GP(sv));
    EXPECT_EQ(pv(sv), "hello");
    EXPECT_EQ(GvREFCNT(gv), sharers + 1);
    SvREFCNT_dec(text);
    SvREFCNT_dec(name);
    SvREFCNT_dec(sv);
}

TEST_F(GlobValues, AReferenceFillsTheSlotOfItsKind)
{
    GV* gv = glob("main::slots");
    SV* old = Vesk_newSVpvn("old", 3);
    SvREFCNT_dec(GvSV(gv));
    GvSV(gv) = old;
    SvREFCNT_inc(old);
    SV* value = Vesk_newSVpvn("new", 3);
    SV* ref = Vesk_newRV_noinc(value);
    Vesk_sv_setsv_flags((SV*)gv, ref, SV_OPT_ASSIGN);
    EXPECT_EQ(GvSV(gv), value);
    EXPECT_EQ(SvREFCNT(old), 1u);   /* the glob let go of it */
    EXPECT_TRUE(GvFLAGS(gv) & GVf_IMPORTED_SV);   /* assigned from another package */
    EXPECT_TRUE(GvMULTI(gv));

    SV* av = Vesk_newSV_type(SVt_PVAV);
    SV* aref = Vesk_newRV_noinc(av);
    Vesk_sv_setsv_flags((SV*)gv, aref, SV_OPT_ASSIGN);
    EXPECT_EQ((SV*)GvAV(gv), av);
    EXPECT_EQ(GvSV(gv), value);
    SvREFCNT_dec(old);
    SvREFCNT_dec(ref);
    SvREFCNT_dec(aref);
}

TEST_F(GlobValues, ReplacingASubWithABodyWarns)
{
    GV* gv = glob("main::redefined", SVt_PVCV);
    // each sub owns its body: freeing the sub frees it
    SV* first = Vesk_newSV_type(SVt_PVCV);
    CvROOT(first) = Vesk_newOP(OP_NULL, 0);
    SV* second = Vesk_newSV_type(SVt_PVCV);
    CvROOT(second) = Vesk_newOP(OP_NULL, 0);
    SV* r1 = Vesk_newRV_noinc(first);
    SV* r2 = Vesk_newRV_noinc(second);
    EXPECT_EQ(stderr_of([&] { Vesk_sv_setsv_flags((SV*)gv, r1, SV_OPT_ASSIGN); }), "");
    EXPECT_EQ(stderr_of([&] { Vesk_sv_setsv_flags((SV*)gv, r1, SV_OPT_ASSIGN); }), "");
    const std::string err = stderr_of([&] { Vesk_sv_setsv_flags((SV*)gv, r2, SV_OPT_ASSIGN); });
    EXPECT_NE(err.find("Subroutine main::redefined redefined"), std::string::npos) << err;
    EXPECT_EQ((SV*)GvCV(gv), second);
    SvREFCNT_dec(r1);
    SvREFCNT_dec(r2);
}

TEST_F(GlobValues, AnArrayAssignedToIsaGetsIsaMagic)
{
    GV* gv = glob("Kid::ISA", SVt_PVAV);
    SV* av = Vesk_newSV_type(SVt_PVAV);
    SV* ref = Vesk_newRV_noinc(av);
    Vesk_sv_setsv_flags((SV*)gv, ref, SV_OPT_ASSIGN);
    EXPECT_NE(Vesk_mg_find(av, 'I'), nullptr);
    SvREFCNT_dec(ref);
}

TEST_F(GlobValues, UndefinedIntoAGlobWarnsAndChangesNothing)
{
    GV* gv = glob("main::untouched");
    GP* gp = GvGP(gv);
    SV* undef = Vesk_newSV(0);
    const std::string err = stderr_of([&] { Vesk_sv_setsv_flags((SV*)gv, undef, SV_OPT_ASSIGN); });
    EXPECT_NE(err.find("Undefined value assigned to typeglob"), std::string::npos) << err;
    EXPECT_EQ(GvGP(gv), gp);
    SvREFCNT_dec(undef);
}

TEST_F(GlobValues, AGlobNamedByAStringSharesThatGlobsParts)
{
    GV* target = glob("main::named_target");
    GV* gv = glob("main::named_alias");
    SV* name = Vesk_newSVpvn("main::named_target", 18);
    Vesk_sv_setsv_flags((SV*)gv, name, SV_OPT_ASSIGN);
    EXPECT_EQ(GvGP(gv), GvGP(target));
    SvREFCNT_dec(name);
}

TEST_F(GlobValues, NewHandlesAreBlessedIntoIoFile)
{
    const IV objects = VK_sv_objcount;
    SV* io = Vesk_newSV_type(SVt_PVIO);
    EXPECT_TRUE(SvOBJECT(io));
    ASSERT_NE(SvSTASH(io), nullptr);
    EXPECT_STREQ(HvNAME(SvSTASH(io)), "IO::File");
    EXPECT_EQ(IoPAGE_LEN(io), 60);
    EXPECT_EQ(VK_sv_objcount, objects);
    SvREFCNT_dec(io);
    EXPECT_EQ(VK_sv_objcount, objects);
}

TEST_F(GlobValues, FreeingAHandleLeavesTheStandardStreamsOpen)
{
    SV* io = Vesk_newSV_type(SVt_PVIO);
    IoIFP(io) = Vesk_VeskIO_stdout();
    IoOFP(io) = Vesk_VeskIO_stdout();
    SvREFCNT_dec(io);
    EXPECT_EQ(Vesk_VeskIO_fileno(Vesk_VeskIO_stdout()), 1);
}

TEST_F(GlobValues, ANumberAssignedToAHandleLeavesItsStreamsAlone)
{
    SV* io = Vesk_newSV_type(SVt_PVIO);
    VeskIO* const out = Vesk_VeskIO_stdout();
    IoIFP(io) = out;
    SV* num = Vesk_newSViv(12345);
    SV* dbl = Vesk_newSVnv(1.5);
    Vesk_sv_setsv_flags(io, num, SV_OPT_ASSIGN);
    Vesk_sv_setsv_flags(io, dbl, SV_OPT_ASSIGN);
    EXPECT_EQ(IoIFP(io), out);
    EXPECT_EQ(IoPAGE_LEN(io), 60);
    EXPECT_FALSE(SvIOK(io));
    SvREFCNT_dec(num);
    SvREFCNT_dec(dbl);
    SvREFCNT_dec(io);
}

TEST_F(GlobValues, BlessingAHandleNeverCountsAsAnObject)
{
    const IV objects = VK_sv_objcount;
    SV* ref = Vesk_newRV_noinc(Vesk_newSV_type(SVt_PVIO));
    Vesk_sv_bless(ref, Vesk_gv_stashpv("My::Handle", GVFETCH_ADD));
    EXPECT_EQ(VK_sv_objcount, objects);
    EXPECT_STREQ(Vesk_sv_reftype(SvRV(ref), 1), "My::Handle");
    SvREFCNT_dec(ref);
    EXPECT_EQ(VK_sv_objcount, objects);
}

TEST_F(GlobValues, IsaComparesTheClassNameOnly)
{
    GV* isa = glob("Kid::ISA", SVt_PVAV);
    Vesk_av_push(GvAVn(isa), Vesk_newSVpvn("Base", 4));
    SV* obj = Vesk_newSVrv(Vesk_sv_newmortal(), "Kid");
    (void)obj;
    SV* ref = VK_tmps_stack[VK_tmps_ix];
    EXPECT_EQ(Vesk_sv_isa(ref, "Kid"), 1);
    EXPECT_EQ(Vesk_sv_isa(ref, "Base"), 0);
    EXPECT_EQ(Vesk_sv_isa(ref, "Ki"), 0);
}

TEST_F(GlobValues, AVersionStringIsAVstring)
{
    SV* sv = Vesk_newSVpvn("\x01\x02", 2);
    Vesk_sv_magic(sv, nullptr, 'V', "1.2", 3);
    EXPECT_STREQ(Vesk_sv_reftype(sv, 0), "VSTRING");
    /* A copy carries the version magic along. */
    SV* copy = Vesk_newSVsv(sv);
    EXPECT_NE(Vesk_mg_find(copy, 'V'), nullptr);
    EXPECT_STREQ(Vesk_sv_reftype(copy, 0), "VSTRING");
    SvREFCNT_dec(copy);
    SvREFCNT_dec(sv);
}

TEST_F(GlobValues, HandleCoercionNamesWhatIsMissing)
{
    GV* gv = glob("main::nohandle");
    EXPECT_EQ(croak_of([&] { Vesk_sv_2io((SV*)gv); }).substr(0, 24), "Bad filehandle: nohandle");
    SV* undef = Vesk_newSV(0);
    EXPECT_EQ(croak_of([&] { Vesk_sv_2io(undef); }).substr(0, 48),
              "Can't use an undefined value as filehandle refer");
    SV* io = Vesk_newSV_type(SVt_PVIO);
    SV* ref = Vesk_newRV_noinc(io);
    EXPECT_EQ((SV*)Vesk_sv_2io(ref), io);
    SvREFCNT_dec(ref);
    SvREFCNT_dec(undef);
}

TEST_F(GlobValues, ResetEmptiesTheSelectedVariablesOfAPackage)
{
    GV* apple = glob("Fruit::apple");
    Vesk_sv_setpvn(GvSVn(apple), "red", 3);
    GV* banana = glob("Fruit::banana", SVt_PVAV);
    SV* elem = Vesk_newSVpvn("y", 1);
    Vesk_av_push(GvAVn(banana), elem);
    GV* cherry = glob("Fruit::cherry", SVt_PVHV);
    hv_store(GvHVn(cherry), "k", 1, Vesk_newSViv(1), 0);
    GV* alpha = glob("Fruit::alpha");
    SV* target = Vesk_newSViv(5);
    SV* aref = Vesk_newRV_noinc(target);
    Vesk_sv_setsv_flags(GvSVn(alpha), aref, SV_OPT_ASSIGN);
    Vesk_av_push(GvAVn(alpha), Vesk_newSViv(9));
    GV* nested = glob("Fruit::chapter::x");
    (void)nested;
    GV* date = glob("Fruit::date");
    Vesk_sv_setpvn(GvSVn(date), "kept", 4);

    HV* stash = Vesk_gv_stashpv("Fruit", 0);
    ASSERT_NE(stash, nullptr);
    Vesk_sv_reset("a-c", stash);
    EXPECT_FALSE(SvOK(GvSV(apple)));
    EXPECT_EQ(AvFILLp(GvAV(banana)), -1);
    EXPECT_EQ(HvKEYS(GvHV(cherry)), 0u);
    EXPECT_FALSE(SvROK(GvSV(alpha)));
    EXPECT_EQ(AvFILLp(GvAV(alpha)), 0);   /* only un-referenced, the array survives */
    EXPECT_EQ(pv(GvSV(date)), "kept");
    GV* chapter = glob("Fruit::chapter::");
    EXPECT_NE(GvHV(chapter), nullptr);
    EXPECT_STREQ(HvNAME(GvHV(chapter)), "Fruit::chapter");
    SvREFCNT_dec(aref);
}

TEST_F(GlobValues, ResetWithoutLettersRearmsOneTimeMatches)
{
    HV* stash = Vesk_gv_stashpv("Matcher", GVFETCH_ADD);
    static PMOP first{};
    static PMOP second{};
    first.pmflags = PMf_USED | PMf_ONCE;
    second.pmflags = PMf_USED;
    PMOP* list[2] = {&first, &second};
    Vesk_sv_magicext((SV*)stash, nullptr, ':', nullptr, (const char*)list, (I32)sizeof list);
    Vesk_sv_reset("", stash);
    EXPECT_EQ(first.pmflags, (U32)PMf_ONCE);
    EXPECT_EQ(second.pmflags, 0u);
}

TEST_F(GlobValues, GlobalDestructionFreesObjectsHeldOnlyInGlobs)
{
    GV* holder = glob("main::holder_of_an_object");
    SV* obj = Vesk_newSV_type(SVt_PVMG);
    SV* ref = Vesk_newRV_noinc(obj);
    Vesk_sv_bless(ref, Vesk_gv_stashpv("Held", GVFETCH_ADD));
    SvREFCNT_inc(obj);
    SvREFCNT_dec(ref);   /* now only the glob's scalar slot holds it */
    SvREFCNT_dec(GvSV(holder));
    GvSV(holder) = obj;
    const IV objects = VK_sv_objcount;

    Vesk_sv_clean_objs();
    EXPECT_TRUE(SvIS_FREED((SV*)holder));
    for (SV* free_head = VK_sv_root; free_head; free_head = (SV*)SvANY(free_head))
        ASSERT_NE(free_head, (SV*)holder);   /* a torn-down head is never reused */
    EXPECT_TRUE(SvIS_FREED(obj));
    EXPECT_EQ(VK_sv_objcount, objects - 1);
    EXPECT_FALSE(VK_in_clean_objs);
}

}  // namespace
