/* Everything a descriptor has to give: up to end of file, or, on a
 * descriptor set not to block, whatever is there now. */
#pragma once
#include <unistd.h>

#include <string>

inline std::string drain(int fd) {
    std::string out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    return out;
}
