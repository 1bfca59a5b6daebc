// growing_output.h: the bindings' output growth rule over a plain buffer,
// for the fuzz targets: steps that double from the stream's buffer size,
// each write continuing where the library stopped.
//
// A harness keeps one output over all of an input's calls, and stops
// feeding after MAX_CALLS calls or once `offered` passes OFFER_LIMIT: a few
// kilobytes of bzip2 can expand to hundreds of megabytes, which a small
// LimitOutput room would take millions of calls to drain. Past KEEP bytes
// the buffer starts over, as its contents are never read, so memory stays
// bounded too.
#pragma once
#include <cstddef>
#include <vector>

constexpr size_t MAX_CALLS = 4096;

template <typename Byte, typename Room>
struct growing_output {
    static constexpr size_t KEEP = (size_t)1 << 22;
    static constexpr size_t OFFER_LIMIT = (size_t)1 << 24;

    std::vector<Byte> buf;
    size_t filled = 0;
    size_t region = 0;
    size_t step = 0;
    size_t offered = 0;

    static Byte* grow(void* ctx, Room* room)
    {
        auto* o = (growing_output*)ctx;
        o->filled += o->region;
        if (o->filled > KEEP)
            o->filled = 0;
        if (o->buf.size() < o->filled + o->step + 1)
            o->buf.resize(o->filled + o->step + 1);
        o->region = o->step;
        o->offered += o->region;
        if (o->step < (1u << 24))
            o->step *= 2;
        *room = (Room)o->region;
        return o->buf.data() + o->filled;
    }

    bool spent() const { return offered > OFFER_LIMIT; }
};
