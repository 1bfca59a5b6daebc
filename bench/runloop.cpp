/* The run loop over hand-built rings of cheap ops: the cost per executed
 * op of dispatch alone (null ops) and of a small statement-like mix
 * (pushmark, const, list in scalar context, and a counting op that resets
 * the stack and ends the loop after the requested number of ops). */
#include <benchmark/benchmark.h>

#include <vector>

#include "vesk.h"

namespace {

constexpr long OPS_PER_RUN = 10'000'000;
long g_left = 0;

/* The ring's last op: counts one lap, resets the argument stack, and
 * ends the loop when the laps are done. */
OP* count_lap(void) {
    VK_stack_sp = VK_stack_base;
    if (--g_left <= 0)
        return nullptr;
    return VK_op->next;
}

OP* make_op(unsigned type, Vesk_ppaddr_t body, size_t size) {
    OP* o = (OP*)Vesk_safesyscalloc(1, size);
    o->type = type;
    o->ppaddr = body;
    return o;
}

struct Ring {
    std::vector<OP*> ops;
    SV* value = nullptr;
    ~Ring() {
        for (OP* o : ops)
            Vesk_safesysfree(o);
        SvREFCNT_dec(value);
    }
    void close() {
        for (size_t i = 0; i + 1 < ops.size(); i++)
            ops[i]->next = ops[i + 1];
        ops.back()->next = ops.front();
    }
};

void run_ring(benchmark::State& state, Ring& ring, long laps) {
    long executed = 0;
    for (auto _ : state) {
        g_left = laps;
        VK_op = ring.ops.front();
        VK_runops();
        executed += laps * (long)ring.ops.size();
    }
    state.counters["ns_per_op"] = benchmark::Counter(
        (double)executed, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(executed);
}

void BM_RunLoopNullOps(benchmark::State& state) {
    Ring ring;
    for (int i = 0; i < 9; i++)
        ring.ops.push_back(make_op(OP_NULL, VK_ppaddr[OP_NULL], sizeof(OP)));
    ring.ops.push_back(make_op(OP_CUSTOM, count_lap, sizeof(OP)));
    ring.close();
    run_ring(state, ring, OPS_PER_RUN / (long)ring.ops.size());
}

void BM_RunLoopStatementMix(benchmark::State& state) {
    Ring ring;
    ring.value = Vesk_newSViv(42);
    ring.ops.push_back(make_op(OP_PUSHMARK, VK_ppaddr[OP_PUSHMARK], sizeof(OP)));
    OP* c = make_op(OP_CONST, VK_ppaddr[OP_CONST], sizeof(SVOP));
    cSVOPx(c)->sv = ring.value;
    ring.ops.push_back(c);
    OP* l = make_op(OP_LIST, VK_ppaddr[OP_LIST], sizeof(LISTOP));
    l->flags = OPf_WANT_SCALAR;
    ring.ops.push_back(l);
    ring.ops.push_back(make_op(OP_CUSTOM, count_lap, sizeof(OP)));
    ring.close();
    run_ring(state, ring, OPS_PER_RUN / (long)ring.ops.size());
}

struct Interpreter {
    Interpreter() {
        setenv("VESK_BADLANG", "0", 1);
        vesk_construct(nullptr);
    }
    ~Interpreter() {
        VK_vesk_destruct_level = 1;
        vesk_destruct(nullptr);
    }
};

}  // namespace

BENCHMARK(BM_RunLoopNullOps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunLoopStatementMix)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    Interpreter interp;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
