/* Hash store and fetch against std::unordered_map<std::string, ...>, and
 * array push/shift against std::deque, on 1M elements each. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk.h"

namespace {

constexpr size_t N = 1000000;

/* Distinct keys of 8 to 16 bytes. */
const std::vector<std::string>& keys() {
    // Built once, on the first call; later calls return the same vector, so pointers into it stay
    // valid. The fixed seed gives the same keys on each run, which keeps the two tables
    // comparable.
    static std::vector<std::string> k = [] {
        std::vector<std::string> v;
        v.reserve(N);
        U64 x = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < N; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            char buf[32];
            // The width runs from 8 to 16 and i has at most six digits, so the number is never
            // cut. Keys of equal width differ in i, and others differ in length. With i = 42 and x
            // % 9 = 3 the key is 00000000042, 11 bytes.
            const int pad = 8 + (int)(x % 9);
            snprintf(buf, sizeof buf, "%0*zu", pad, i);
            v.emplace_back(buf);
        }
        return v;
    }();
    return k;
}

void ensure_strtab() {
    // Nothing in this program calls vesk_construct, so the string table is made by hand before the
    // first hash is filled. The null test makes repeated calls harmless.
    if (!VK_strtab) {
        VK_strtab = (HV*)Vesk_newSV_type(SVt_PVHV);
        SvFLAGS(VK_strtab) &= ~SVf_SHAREKEYS;
        Vesk_hv_ksplit(VK_strtab, 512);
    }
}

HV* filled_hash() {
    ensure_strtab();
    HV* hv = (HV*)Vesk_newSV_type(SVt_PVHV);
    for (const std::string& k : keys())
        hv_store(hv, k.data(), (I32)k.size(), &VK_sv_yes, 0);
    return hv;
}

void BM_HashStore(benchmark::State& state) {
    ensure_strtab();
    const auto& ks = keys();
    for (auto _ : state) {
        HV* hv = (HV*)Vesk_newSV_type(SVt_PVHV);
        for (const std::string& k : ks)
            hv_store(hv, k.data(), (I32)k.size(), &VK_sv_yes, 0);
        // Freeing a million entries is kept out of the store time; the map benchmark below does
        // the same with its delete.
        state.PauseTiming();
        SvREFCNT_dec((SV*)hv);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_HashStore)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapStore(benchmark::State& state) {
    const auto& ks = keys();
    for (auto _ : state) {
        auto* m = new std::unordered_map<std::string, SV*>;
        for (const std::string& k : ks)
            (*m)[k] = &VK_sv_yes;
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_UnorderedMapStore)->Unit(benchmark::kMillisecond);

/* Lookups in insertion order, then in a shuffled order (every access a
 * cache miss for both tables). */
const std::vector<const std::string*>& lookup_order(bool shuffled) {
    static std::vector<const std::string*> in_order, mixed;
    // The first call fills both orders whatever the flag, and later calls just choose one. The
    // entries point into the vector of keys(), which must therefore not change afterwards.
    if (in_order.empty()) {
        for (const std::string& k : keys())
            in_order.push_back(&k);
        mixed = in_order;
        U64 x = 0x2545f4914f6cdd1dull;
        // A Fisher-Yates shuffle from the end: x % (i + 1) picks a slot from 0 to i, so an element
        // may also stay in place.
        for (size_t i = mixed.size() - 1; i > 0; i--) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::swap(mixed[i], mixed[x % (i + 1)]);
        }
    }
    return shuffled ? mixed : in_order;
}

void BM_HashFetch(benchmark::State& state) {
    // Filled once before timing starts and kept, so both lookup orders run against the same table.
    static HV* const hv = filled_hash();
    const auto& order = lookup_order(state.range(0) != 0);
    for (auto _ : state) {
        size_t found = 0;
        for (const std::string* k : order)
            found += hv_fetch(hv, k->data(), (I32)k->size(), 0) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * N);
    /* Average entries visited by a successful lookup, and bucket count. */
    double probes = 0;
    for (STRLEN i = 0; i <= HvMAX(hv); i++) {
        double len = 0;
        for (HE* e = HvARRAY(hv)[i]; e; e = HeNEXT(e))
            len++;
        // Finding each entry of a chain once visits 1 + 2 + ... + len entries. A chain of 3 adds
        // 6, and dividing the sum by the key count gives the average.
        probes += len * (len + 1) / 2;
    }
    state.counters["probes"] = probes / (double)HvKEYS(hv);
    state.counters["buckets"] = (double)(HvMAX(hv) + 1);
}
BENCHMARK(BM_HashFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapFetch(benchmark::State& state) {
    static const auto* const m = [] {
        auto* map = new std::unordered_map<std::string, SV*>;
        for (const std::string& k : keys())
            (*map)[k] = &VK_sv_yes;
        return map;
    }();
    const auto& order = lookup_order(state.range(0) != 0);
    for (auto _ : state) {
        size_t found = 0;
        for (const std::string* k : order)
            found += m->find(*k) != m->end();
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_UnorderedMapFetch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);



void BM_ArrayPushShift(benchmark::State& state) {
    for (auto _ : state) {
        AV* av = (AV*)Vesk_newSV_type(SVt_PVAV);
        for (size_t i = 0; i < N; i++)
            Vesk_av_push(av, &VK_sv_yes);
        size_t n = 0;
        // An empty array is recognised by the address of VK_sv_undef. This works because only
        // &VK_sv_yes was pushed, so no element can be taken for the end mark.
        while (Vesk_av_shift(av) != &VK_sv_undef)
            n++;
        benchmark::DoNotOptimize(n);
        // Released inside the timed region, just as the deque is destroyed at the end of each
        // iteration.
        SvREFCNT_dec((SV*)av);
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_ArrayPushShift)->Unit(benchmark::kMillisecond);

void BM_DequePushShift(benchmark::State& state) {
    for (auto _ : state) {
        std::deque<SV*> d;
        for (size_t i = 0; i < N; i++)
            d.push_back(&VK_sv_yes);
        size_t n = 0;
        while (!d.empty()) {
            d.pop_front();
            n++;
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_DequePushShift)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
