/* bsd_realpath.cpp: path resolution (see bsd_realpath.h).
 *
 * The result grows one component at a time and is examined with lstat
 * after each; a symbolic link's target replaces the link in the path still
 * to resolve. Three buffers of REALPATH_MAX bytes (result, remaining path,
 * next component) and one for a link's target are all it needs. */
#include "bsd_realpath.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Drops the last component of the result (keeping its "/"), but not "/". */
size_t drop_last(char* resolved, size_t len) {
    // Needs a result that starts with "/", so that strrchr finds one. Cutting the last byte first
    // hides a trailing slash: "/usr/lib/" becomes "/usr/lib", then "/usr/" with length 5. Without
    // a trailing slash the cut only shortens the name that is dropped anyway.
    if (len > 1) {
        resolved[len - 1] = '\0';
        char* const q = strrchr(resolved, '/') + 1;
        *q = '\0';
        len = (size_t)(q - resolved);
    }
    return len;
}

}  // namespace

char* bsd_realpath(const char* path, char* resolved) {
    // Kept because a missing last component makes lstat set errno although the call succeeds.
    const int serrno = errno;
    char left[REALPATH_MAX], next_token[REALPATH_MAX], symlink[REALPATH_MAX];
    size_t left_len, resolved_len;
    int symlinks = 0;

    if (path[0] == '/') {
        resolved[0] = '/';
        resolved[1] = '\0';
        if (path[1] == '\0')
            return resolved;
        resolved_len = 1;
        left_len = strlen(path + 1);
        // The length leaves out the terminating NUL, so 1023 bytes is the longest that fits; the
        // copy below takes the NUL along.
        if (left_len >= sizeof left) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        memcpy(left, path + 1, left_len + 1);
    } else {
        // A relative path is resolved from the current directory, and an empty one yields that
        // directory itself.
        if (getcwd(resolved, REALPATH_MAX) == nullptr) {
            strcpy(resolved, ".");
            return nullptr;
        }
        resolved_len = strlen(resolved);
        left_len = strlen(path);
        if (left_len >= sizeof left) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        memcpy(left, path, left_len + 1);
    }
    if (resolved_len >= REALPATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }

    while (left_len != 0) {
        /* The next component, taken off the remaining path. */
        const char* const p = strchr(left, '/');
        const char* const s = p ? p : left + left_len;
        const size_t tok = (size_t)(s - left);
        if (tok >= sizeof next_token) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        memcpy(next_token, left, tok);
        next_token[tok] = '\0';
        left_len -= tok;
        if (p != nullptr) {
            // left_len still counts the slash here, which equals the rest plus its NUL. For "a/bc"
            // it is 3: "bc" and the NUL move down, and the length then becomes 2.
            memmove(left, s + 1, left_len);
            left_len--;
        }
        left[left_len] = '\0';

        // The separator is added before the token is looked at, so a name can be appended directly
        // and ".." drops a whole component.
        if (resolved[resolved_len - 1] != '/') {
            if (resolved_len + 1 >= REALPATH_MAX) {
                errno = ENAMETOOLONG;
                return nullptr;
            }
            resolved[resolved_len++] = '/';
            resolved[resolved_len] = '\0';
        }
        // Doubled slashes, and the leading slash of an absolute link target, give an empty
        // component.
        if (next_token[0] == '\0')
            continue;
        if (strcmp(next_token, ".") == 0)
            continue;
        if (strcmp(next_token, "..") == 0) {
            resolved_len = drop_last(resolved, resolved_len);
            continue;
        }

        const size_t tlen = strlen(next_token);
        if (resolved_len + tlen >= REALPATH_MAX) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        memcpy(resolved + resolved_len, next_token, tlen + 1);
        resolved_len += tlen;
        struct stat sb;
        if (lstat(resolved, &sb) != 0) {
            // Only a final name without a slash after it may be missing; "missing/" or a missing
            // directory in the middle fails with ENOENT.
            if (errno == ENOENT && p == nullptr) {
                errno = serrno;
                return resolved;
            }
            return nullptr;
        }
        if (S_ISLNK(sb.st_mode)) {
            if (symlinks++ >= REALPATH_MAXSYMLINKS) {
                errno = ELOOP;
                return nullptr;
            }
            // readlink writes no NUL, so one byte is held back for it.
            const ssize_t slen = readlink(resolved, symlink, sizeof symlink - 1);
            if (slen < 0)
                return nullptr;
            size_t link_len = (size_t)slen;
            symlink[link_len] = '\0';
            if (symlink[0] == '/') {
                resolved[1] = '\0';
                resolved_len = 1;
            } else {
                /* The link's own name goes, as for "..". */
                resolved_len = drop_last(resolved, resolved_len);
            }
            // What followed the link is put behind its target. For "/a/b/c" with b pointing to
            // "x/y", the result goes back to "/a/" and "x/y/c" remains to resolve. The slash is
            // added even when nothing follows it, so the target's last name must then exist.
            if (p != nullptr) {
                if (symlink[link_len - 1] != '/') {
                    if (link_len + 1 >= sizeof symlink) {
                        errno = ENAMETOOLONG;
                        return nullptr;
                    }
                    symlink[link_len++] = '/';
                    symlink[link_len] = '\0';
                }
                if (link_len + left_len >= sizeof symlink) {
                    errno = ENAMETOOLONG;
                    return nullptr;
                }
                memcpy(symlink + link_len, left, left_len + 1);
                link_len += left_len;
            }
            memcpy(left, symlink, link_len + 1);
            // The target's components now pass through the same loop, so links inside it are
            // resolved too and count towards the same limit.
            left_len = link_len;
        }
    }

    // A trailing slash is removed, except from the root, where it is the whole result.
    if (resolved_len > 1 && resolved[resolved_len - 1] == '/')
        resolved[resolved_len - 1] = '\0';
    return resolved;
}
