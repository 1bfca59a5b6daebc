/* io_poll.h (IO): the poll call behind IO::Poll::_poll, kept apart from the
 * glue so the descriptor array lives in one place. */
#pragma once
#include <cstddef>

/* Polls `count` descriptors: fds[i] with events[i]; revents[i] receives
 * what happened. The result of poll(2). */
int io_poll_descriptors(const int* fds, const short* events, short* revents, size_t count,
                        int timeout);
