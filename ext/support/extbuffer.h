/* extbuffer.h: the buffer conventions of the compression bindings
 * (Compress::Raw::Zlib and Compress::Raw::Bzip2), compiled into each.
 *
 * An input buffer is the caller's value itself, read in place (through
 * one reference to a scalar); an output buffer is made a plain byte
 * string that the library writes into directly. Output grows by steps
 * that double, starting at the stream's buffer size: the library always
 * writes at the end of what it wrote before, so the result is contiguous
 * whatever the allocator gives. A decompressing output keeps one byte
 * spare for the terminating NUL. */
#pragma once
#include "extsupport.h"

/* The input buffer argument; `name` is the operation in the messages. An
 * undefined value reads as an empty string. */
SV* ext_deref(SV* sv, const char* name);
/* The output buffer argument, made a plain byte string (an undefined one
 * empty); a read-only one dies unless the interpreter is compiling. */
SV* ext_deref_l(SV* sv, const char* name);
/* A UTF-8 buffer (outside the bytes pragma) is downgraded in place; a
 * character above 0xFF dies with `message`. */
void ext_bytes_or_croak(SV* sv, const char* message);
/* The input bytes of an operation whose output argument may be the same
 * value: a private copy of them then, since the output is emptied or
 * grown before the library has read the input. */
const char* ext_input_apart(SV* buf, SV* output, const char* in, STRLEN len);
/* A new mortal status: the code as a number, `text` as the string. */
SV* ext_dual_status(int code, const char* text);
/* Cuts the input buffer to its last `left` bytes (the input a library did
 * not consume), moved to the start, and runs its set magic. */
void ext_consume_input(SV* buf, const char* next_in, size_t left);
/* The debugging dump's " %02x" bytes. */
void ext_disp_hex(const void* p, size_t n);
/* One pointer line of the dump: the label, the address and, when it is
 * set, " =>" and the first four bytes there. */
void ext_disp_pointer(const char* label, const void* p);
/* The end of a constructor: the new object and, in list context, its
 * creation status after it. */
void ext_return_object(I32 ax, SV* object, SV* status);

/* An output buffer being written by a library. */
struct ext_output {
    SV*    sv;
    STRLEN start_length;  /* length before this call */
    STRLEN filled;        /* bytes before the latest free region */
    STRLEN region;        /* size of the latest free region */
    STRLEN step;          /* the next growth step */
    bool   decompress;    /* keep a byte for the NUL */
};
/* Sets the output up (emptied unless `append`); returns the write
 * position and stores the room offered (0 asks for a growth step). */
char* ext_output_begin(ext_output* o, SV* sv, bool append, STRLEN step, bool decompress,
                       unsigned* room);
/* The growth step: a bigger buffer; returns the new write position and
 * stores the new room. */
char* ext_output_grow(ext_output* o, unsigned* room);
/* Sets the output's length from the room the library left (and the NUL
 * of a decompressing output); returns the bytes this call produced. Set
 * magic is the caller's to run. */
STRLEN ext_output_finish(ext_output* o, unsigned room_left);
