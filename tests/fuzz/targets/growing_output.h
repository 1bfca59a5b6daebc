// growing_output.h: the bindings' output growth rule over a plain buffer,
// for the fuzz targets: steps that double from the stream's buffer size,
// each write continuing where the library stopped.
#pragma once
#include <cstddef>
#include <vector>

template <typename Byte, typename Room>
struct growing_output {
    std::vector<Byte> buf;
    size_t filled = 0;
    size_t region = 0;
    size_t step = 0;

    static Byte* grow(void* ctx, Room* room)
    {
        auto* o = (growing_output*)ctx;
        o->filled += o->region;
        o->buf.resize(o->filled + o->step + 1);
        o->region = o->step;
        if (o->step < (1u << 24))
            o->step *= 2;
        *room = (Room)o->region;
        return o->buf.data() + o->filled;
    }
};
