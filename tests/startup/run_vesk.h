/* Runs the vesk program as a child with a chosen program name, command
 * line and environment, and collects what it wrote and its exit status. */
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/drain.h"

namespace startup_test {

struct run_result {
    std::string out;
    std::string err;
    int status = -1;
};

inline std::string drain(int fd) {
    std::string s = ::drain(fd);
    close(fd);
    return s;
}

/* The child starts with only `env` (plus a fixed PATH and no leak check
 * of its own), so the tests see the same output on every machine. */
inline run_result run_vesk(const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}, const char* argv0 = "vesk") {
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin", "LC_ALL=C", "ASAN_OPTIONS=detect_leaks=0"};
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv{const_cast<char*>(argv0)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) || pipe(err))
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    pid_t pid;
    const int rc = posix_spawn(&pid, VESK_BINARY, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    run_result r;
    if (rc != 0)
        return r;
    /* Both pipes stay small here (a usage text at most), so reading them
     * one after the other cannot block the child. */
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace startup_test
