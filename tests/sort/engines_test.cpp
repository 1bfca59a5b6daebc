// The sort engines on their own: pointer arrays ordered by a C++
// comparison, checked against std::stable_sort, with comparison counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "vesk.h"

namespace {

// Records sorted by key; `seq` is the order of appearance, so that
// stability can be seen. The engines only move the pointers.
struct rec {
    int key;
    int seq;
};

long g_calls = 0;

I32 by_key(SV* a, SV* b) {
    g_calls++;
    const rec* const x = reinterpret_cast<const rec*>(a);
    const rec* const y = reinterpret_cast<const rec*>(b);
    return x->key < y->key ? -1 : x->key > y->key ? 1 : 0;
}

I32 always_equal(SV*, SV*) {
    g_calls++;
    return 0;
}

std::vector<rec> make_records(size_t n, int distinct, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> dist(0, distinct - 1);
    std::vector<rec> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = {dist(gen), (int)i};
    return v;
}

std::vector<SV*> pointers(std::vector<rec>& v) {
    std::vector<SV*> p;
    for (rec& r : v)
        p.push_back(reinterpret_cast<SV*>(&r));
    return p;
}

std::vector<std::pair<int, int>> order(const std::vector<SV*>& p) {
    std::vector<std::pair<int, int>> out;
    for (SV* s : p) {
        const rec* const r = reinterpret_cast<const rec*>(s);
        out.emplace_back(r->key, r->seq);
    }
    return out;
}

std::vector<std::pair<int, int>> reference(std::vector<rec> v, bool descending) {
    std::stable_sort(v.begin(), v.end(), [&](const rec& a, const rec& b) {
        return descending ? a.key > b.key : a.key < b.key;
    });
    std::vector<std::pair<int, int>> out;
    for (const rec& r : v)
        out.emplace_back(r.key, r.seq);
    return out;
}

struct stable_case {
    const char* name;
    U32 flags;
    bool descending;
};

// Every stable engine configuration gives exactly std::stable_sort's
// order, across the frame-buffer limit and the quicksort shuffle size.
TEST(SortEngines, StableEnginesMatchStdStableSort) {
    const stable_case cases[] = {
        {"merge ascending", 0, false},
        {"merge descending", SORTSV_DESCENDING, true},
        {"stable quicksort ascending", SORTSV_QUICKSORT | SORTSV_STABLE, false},
        {"stable quicksort descending", SORTSV_QUICKSORT | SORTSV_STABLE | SORTSV_DESCENDING, true},
    };
    for (const stable_case& c : cases) {
        for (size_t n : {2u, 3u, 7u, 199u, 200u, 201u, 255u, 256u, 1000u, 5000u}) {
            for (int distinct : {1, 3, 1000000}) {
                std::vector<rec> v = make_records(n, distinct, (unsigned)(n * 31 + distinct));
                std::vector<SV*> p = pointers(v);
                Vesk_sortsv_flags(p.data(), p.size(), by_key, c.flags);
                EXPECT_EQ(order(p), reference(v, c.descending))
                    << c.name << " n=" << n << " distinct=" << distinct;
            }
        }
    }
}

// The unstable quicksort still sorts by key and keeps every element.
TEST(SortEngines, QuicksortSortsByKey) {
    for (size_t n : {2u, 6u, 7u, 100u, 256u, 3000u}) {
        for (U32 flags : {(U32)SORTSV_QUICKSORT, (U32)(SORTSV_QUICKSORT | SORTSV_DESCENDING)}) {
            std::vector<rec> v = make_records(n, 50, (unsigned)n);
            std::vector<SV*> p = pointers(v);
            Vesk_sortsv_flags(p.data(), p.size(), by_key, flags);
            auto got = order(p);
            auto want = reference(v, flags & SORTSV_DESCENDING);
            std::vector<int> gk, wk;
            for (auto& e : got) gk.push_back(e.first);
            for (auto& e : want) wk.push_back(e.first);
            EXPECT_EQ(gk, wk) << "n=" << n << " flags=" << flags;
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << "a permutation, n=" << n;
        }
    }
}

// Ordered input forms one run: one comparison per element, no merging.
TEST(SortEngines, OrderedInputCostsOneComparisonPerElement) {
    const size_t n = 10000;
    std::vector<rec> asc(n), desc(n);
    for (size_t i = 0; i < n; i++) {
        asc[i] = {(int)i, (int)i};
        desc[i] = {(int)(n - i), (int)i};
    }
    for (std::vector<rec>* v : {&asc, &desc}) {
        std::vector<SV*> p = pointers(*v);
        g_calls = 0;
        Vesk_sortsv(p.data(), p.size(), by_key);
        EXPECT_EQ(g_calls, (long)(n - 1));
        EXPECT_EQ(order(p), reference(*v, false));
    }
}

TEST(SortEngines, TinyArraysNeverCompare) {
    rec r = {1, 0};
    SV* one = reinterpret_cast<SV*>(&r);
    for (U32 flags : {0u, (U32)SORTSV_QUICKSORT, (U32)(SORTSV_QUICKSORT | SORTSV_STABLE)}) {
        g_calls = 0;
        Vesk_sortsv_flags(nullptr, 0, by_key, flags);
        Vesk_sortsv_flags(&one, 1, by_key, flags);
        EXPECT_EQ(g_calls, 0) << flags;
    }
}

// A comparison that always says "equal" leaves a merge-sorted array as it
// was, and so does a stable quicksort, also above the shuffle size.
TEST(SortEngines, AllEqualKeepsOrder) {
    for (U32 flags : {0u, (U32)SORTSV_DESCENDING, (U32)(SORTSV_QUICKSORT | SORTSV_STABLE)}) {
        std::vector<rec> v = make_records(600, 5, 7);
        std::vector<SV*> p = pointers(v);
        const std::vector<SV*> before = p;
        Vesk_sortsv_flags(p.data(), p.size(), always_equal, flags);
        EXPECT_EQ(p, before) << flags;
    }
}

// The wrapper slot is back to its old value after every engine.
TEST(SortEngines, RealCmpRestored) {
    VK_sort_RealCmp = always_equal;
    std::vector<rec> v = make_records(300, 10, 3);
    std::vector<SV*> p = pointers(v);
    for (U32 flags : {(U32)SORTSV_DESCENDING, (U32)(SORTSV_QUICKSORT | SORTSV_DESCENDING),
                      (U32)(SORTSV_QUICKSORT | SORTSV_STABLE)}) {
        Vesk_sortsv_flags(p.data(), p.size(), by_key, flags);
        EXPECT_EQ(VK_sort_RealCmp, &always_equal) << flags;
    }
    VK_sort_RealCmp = nullptr;
}

}  // namespace
