/* The op-type tables: the fixed numbers and the invariants that the
 * constructors, the peephole optimiser and extensions rely on. */
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include <string>

#include "vesk.h"

namespace {

TEST(OpTable, FixedTypeNumbersAndNames) {
    EXPECT_EQ(VK_maxo, 366);
    struct { int type; const char* name; const char* desc; } fixed[] = {
        {0, "null", "null operation"},
        {3, "pushmark", "pushmark"},
        {5, "const", "constant item"},
        {173, "entersub", "subroutine entry"},
        {181, "nextstate", "next statement"},
        {250, "stat", "stat"},
        {325, "dofile", "do \"file\""},
        {365, "custom", "unknown custom operator"},
    };
    for (auto& f : fixed) {
        EXPECT_STREQ(VK_op_name[f.type], f.name);
        EXPECT_STREQ(VK_op_desc[f.type], f.desc);
    }
    EXPECT_EQ(OP_CONST, 5);
    EXPECT_EQ(OP_ENTERSUB, 173);
    EXPECT_EQ(OP_CUSTOM, 365);
}

TEST(OpTable, EveryTypeHasExactlyOneCheckRoutine) {
    std::map<Vesk_check_t, int> count;
    for (int i = 0; i < VK_maxo; i++) {
        // ASSERT stops the test at a null slot, so a null pointer never becomes a key of the map.
        ASSERT_NE(VK_check[i], nullptr) << VK_op_name[i];
        count[VK_check[i]]++;
    }
    EXPECT_EQ(count[Vesk_ck_null], 126);
    // The loop adds one for each type it passes, so the counts over all routines must add up to
    // the number of types, 366.
    int total = 0;
    for (auto& kv : count) total += kv.second;
    EXPECT_EQ(total, 366);
}

TEST(OpTable, OperandWordsDecodeAsDocumented) {
    EXPECT_EQ(OP_CLASS_CODE(OP_CONST), (unsigned)OPCLASS_SVOP);
    EXPECT_EQ(OP_CLASS_CODE(OP_NEXTSTATE), (unsigned)OPCLASS_COP);
    EXPECT_EQ(OP_CLASS_CODE(OP_SASSIGN), (unsigned)OPCLASS_BASEOP);
    EXPECT_EQ(OP_CLASS_CODE(OP_LAST), (unsigned)OPCLASS_LOOPEXIT);
    // No type in the table carries the PADOP class; the op name is printed because a bare class
    // code would not tell which type broke the rule.
    for (int i = 0; i < VK_maxo; i++)
        EXPECT_NE(OP_CLASS_CODE(i), (unsigned)OPCLASS_PADOP) << VK_op_name[i];
    // The mask 0x1FF keeps the low nine bits, where the flags lie. Comparing for equality also
    // proves that the other flags among those nine bits are clear.
    EXPECT_EQ(VK_opargs[OP_ENTERSUB] & 0x1FF, (U32)(OA_MARK | OA_TARGET | OA_DANGEROUS));
    EXPECT_EQ(VK_opargs[OP_CHOMP] & 0x1FF, (U32)(OA_MARK | OA_RETSCALAR | OA_TARGET | OA_TARGLEX));
    // Shifting by OASHIFT drops the flags and the class code, so zero means that the type declares
    // no operands at all.
    EXPECT_EQ(VK_opargs[OP_SASSIGN] >> OASHIFT, 0u);
    /* substr: S S S? S? */
    U32 w = VK_opargs[OP_SUBSTR] >> OASHIFT;
    // Each operand takes four bits, the first one lowest: operand k is read with a shift of 4 * k.
    // An optional operand has OA_OPTIONAL added to its kind within the same four bits.
    EXPECT_EQ(w & 15, (U32)OA_SCALAR);
    EXPECT_EQ((w >> 4) & 15, (U32)OA_SCALAR);
    EXPECT_EQ((w >> 8) & 15, (U32)(OA_SCALAR | OA_OPTIONAL));
    EXPECT_EQ((w >> 12) & 15, (U32)(OA_SCALAR | OA_OPTIONAL));
    // Anything left above bit 16 would be a fifth operand.
    EXPECT_EQ(w >> 16, 0u);
    /* five operands still fit the 32-bit word: msgrcv S S S S S */
    w = VK_opargs[OP_MSGRCV] >> OASHIFT;
    // Five operands take 20 bits, the last of them at shift 16, which leaves at most 12 bits below
    // OASHIFT.
    for (int k = 0; k < 5; k++)
        EXPECT_EQ((w >> (4 * k)) & 15, (U32)OA_SCALAR);
}

TEST(OpTable, SixtyFiveTypesFoldAndEveryIntegerTwinFollowsItsOp) {
    int folding = 0;
    for (int i = 0; i < VK_maxo; i++) {
        if (VK_opargs[i] & OA_FOLDCONST) folding++;
        // A type with this flag has its integer form in the very next slot, so the two must stay
        // neighbours when types are added or moved: a type "x" at i needs "i_x" at i + 1.
        if (VK_opargs[i] & OA_OTHERINT) {
            EXPECT_EQ(std::string(VK_op_name[i + 1]), std::string("i_") + VK_op_name[i]);
        }
    }
    EXPECT_EQ(folding, 65);
}

TEST(OpTable, SharedBodiesAreTheSameRoutineAndNoSlotIsEmpty) {
    EXPECT_EQ(VK_ppaddr[OP_RV2HV], VK_ppaddr[OP_RV2AV]);
    EXPECT_EQ(VK_ppaddr[OP_KEYS], VK_ppaddr[OP_VALUES]);
    EXPECT_EQ(VK_ppaddr[OP_SCALAR], VK_ppaddr[OP_NULL]);
    EXPECT_EQ(VK_ppaddr[OP_LINESEQ], VK_ppaddr[OP_NULL]);
    // Types without a body of their own still get a callable routine, one that dies naming the op,
    // instead of a null pointer.
    EXPECT_EQ(VK_ppaddr[OP_PADANY], (Vesk_ppaddr_t)Vesk_unimplemented_op);
    EXPECT_EQ(VK_ppaddr[OP_MAPSTART], (Vesk_ppaddr_t)Vesk_unimplemented_op);
    EXPECT_EQ(VK_ppaddr[OP_CUSTOM], (Vesk_ppaddr_t)Vesk_unimplemented_op);
    for (int i = 0; i < VK_maxo; i++) {
        EXPECT_NE(VK_ppaddr[i], nullptr) << VK_op_name[i];
        EXPECT_NE(VK_check[i], nullptr) << VK_op_name[i];
    }
}

}  // namespace

#include <fstream>
#include <sstream>

namespace {

/* The data file the tables are generated from: every type names exactly
 * one check routine, with the documented number of types per routine. */
TEST(OpTable, DataFileGivesEachTypeOneCheckRoutineWithTheDocumentedCounts) {
    std::ifstream in(std::string(VESK_SOURCE_DIR) + "/tools/data/opcodes.tsv");
    // Without this stop an unreadable file would look like one with no types.
    ASSERT_TRUE(in.good());
    std::map<std::string, int> count;
    std::string line;
    int types = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string col;
        // Splitting drops an empty field after a final tab, so the last column must hold text for
        // a row to reach eight columns.
        while (std::getline(ss, col, '\t'))
            cols.push_back(col);
        // This has to end the test on failure, since cols[6] is read below.
        ASSERT_EQ(cols.size(), 8u) << line;
        // The counter serves as row number and expected type number at once, so rows must be in
        // ascending order from 0 without gaps.
        EXPECT_EQ(std::stoi(cols[0]), types);
        EXPECT_STREQ(VK_op_name[types], cols[1].c_str());
        count[cols[6]]++;
        types++;
    }
    EXPECT_EQ(types, 366);
    const std::map<std::string, int> documented = {
        {"Vesk_ck_fun", 132}, {"Vesk_ck_null", 126}, {"Vesk_ck_ftst", 29}, {"Vesk_ck_lfun", 10},
        {"Vesk_ck_bitop", 6}, {"Vesk_ck_each", 6},   {"Vesk_ck_rvconst", 5}, {"Vesk_ck_match", 4},
        {"Vesk_ck_listiob", 3}, {"Vesk_ck_spair", 3}, {"Vesk_ck_svconst", 2}, {"Vesk_ck_subr", 1},
    };
    // The twelve routines listed cover 327 of the 366 types; the other 39 types share the
    // remaining 31 of the 43 routines.
    for (const auto& [name, n] : documented)
        EXPECT_EQ(count[name], n) << name;
    EXPECT_EQ(count.size(), 43u) << "distinct check routines";
}

}  // namespace
