#!/usr/bin/env python3
"""Start-up cost of the interpreter beside other small interpreters.

Runs each command RUNS times (after WARMUP unmeasured runs, so the page
cache is warm), the commands taking turns run by run, and prints the
median, lowest and highest wall time of one run and the median processor
time (user + system, from wait4), in milliseconds. On a loaded machine the
processor time is the steadier figure. Processes are started with
posix_spawn and reaped with waitpid, the cheapest way Python has, so the
driver adds the same small constant to every line. Not a test: figures
depend on the machine's load; compare lines of one run, not runs of
different days.

    bench/startup.py [path/to/vesk] [--runs N]
"""
import argparse
import os
import shutil
import statistics
import sys
import time

RUNS = 100
WARMUP = 5


def spawn_once(argv, actions):
    """Wall and processor time of one run, in milliseconds."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)}: exit status {status}")
    return elapsed * 1000.0, (usage.ru_utime + usage.ru_stime) * 1000.0


def measure(commands, runs):
    """Runs the commands in turn, one run of each per round, so that a
    change of the machine's load during the measurement touches them all
    alike; returns (median, lowest, highest, median processor time) for
    each command."""
    devnull = os.open(os.devnull, os.O_RDWR)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 0),
               (os.POSIX_SPAWN_DUP2, devnull, 1),
               (os.POSIX_SPAWN_DUP2, devnull, 2)]
    times = [[] for _ in commands]
    cpu = [[] for _ in commands]
    n = len(commands)
    for i in range(WARMUP + runs):
        # Each round starts with the next command, so that no command
        # always follows the same one (a heavy one leaves the caches cold).
        for k in [(i + j) % n for j in range(n)]:
            wall, proc = spawn_once(commands[k], actions)
            if i >= WARMUP:
                times[k].append(wall)
                cpu[k].append(proc)
    os.close(devnull)
    return [(statistics.median(t), min(t), max(t), statistics.median(c))
            for t, c in zip(times, cpu)]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("vesk", nargs="?",
                        default=os.path.join(here, "..", "build-rel", "vesk"))
    parser.add_argument("--runs", type=int, default=RUNS)
    args = parser.parse_args()

    commands = [[os.path.abspath(args.vesk), "-e", "1"]]
    for name, code in (("python3", ["-c", "1"]), ("lua5.4", ["-e", ""])):
        path = shutil.which(name)
        if path:
            commands.append([path] + code)
        else:
            print(f"{name}: not installed, skipped", file=sys.stderr)

    print(f"{'command':<28} {'median':>8} {'min':>8} {'max':>8} {'cpu':>8}   (ms, {args.runs} runs)")
    for argv, (med, lo, hi, cpu) in zip(commands, measure(commands, args.runs)):
        label = " ".join([os.path.basename(argv[0])] + [repr(a) if a == "" else a for a in argv[1:]])
        print(f"{label:<28} {med:8.2f} {lo:8.2f} {hi:8.2f} {cpu:8.2f}")


if __name__ == "__main__":
    main()
