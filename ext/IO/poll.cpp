/* poll.cpp (IO): the system poll over a scratch array of records. */
#include "io_poll.h"

#include "vesk.h"

#include <sys/poll.h>

// Copies the parallel arrays into zeroed pollfd records, polls them and copies the results back; a
// count of 0 allocates nothing and leaves poll just the timeout to wait for.
int io_poll_descriptors(const int* fds, const short* events, short* revents, size_t count,
                        int timeout) {
    struct pollfd* recs = nullptr;
    if (count)
        Newxz(recs, count, struct pollfd);
    for (size_t i = 0; i < count; i++) {
        recs[i].fd = fds[i];
        recs[i].events = events[i];
        recs[i].revents = 0;
    }
    const int ret = poll(recs, (nfds_t)count, timeout);
    // On failure (-1) the caller's revents is left untouched.
    if (ret >= 0)
        for (size_t i = 0; i < count; i++)
            revents[i] = recs[i].revents;
    Safefree(recs);
    return ret;
}
