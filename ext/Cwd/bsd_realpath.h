/* bsd_realpath.h: the canonical absolute form of a path, with every ".",
 * ".." and symbolic link resolved; the library's own algorithm, so that
 * it behaves the same on every system. */
#pragma once

/* Every path, component and result stays below this many bytes. */
constexpr int REALPATH_MAX = 1024;
/* Symbolic links followed in one resolution; one more fails with ELOOP. */
constexpr int REALPATH_MAXSYMLINKS = 21;

/* Resolves `path` into `resolved` (REALPATH_MAX bytes): the buffer, or
 * null with errno set. A last component that does not exist is no
 * failure: the result names it. */
char* bsd_realpath(const char* path, char* resolved);
