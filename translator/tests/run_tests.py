#!/usr/bin/env python3
"""Test runner of transawk.

  --suite cases   every case of cases.txt: an awk program (or a layout text)
                  and what the translator, or the probe, must make of it
  --suite progs   every progs/<name>.awk is translated and compared with
                  progs/<name>.vk byte for byte; with --mawk-check the program
                  also runs under mawk on its data (when mawk is installed)
                  and must print progs/<name>.mawk.out
  --run-vesk VESK runs each translation under VESK on the same data and
                  compares with the mawk output; programs named in
                  progs/vesk-skip (one name a line, '#' comments) are left out
  --update        rewrites the expected .vk and .mawk.out files (review the
                  diff before committing it)

Each prog may have beside it: <name>.in (input, passed as the input file),
<name>.inputs (the input files instead, one a line), <name>.opts (switches
given to both transawk and mawk, one a line), <name>.transawk-opts (switches
of the translator only) and data files named <name>-*; all of them are
copied into a scratch directory where the program runs.  The translator's
standard error (its report of marked lines) is not compared.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", LC_ALL="C")


def run(cmd, stdin=b"", cwd=None, timeout=20):
    p = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=cwd, env=ENV, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


# ---- cases -----------------------------------------------------------------

def parse_cases(path):
    """Splits cases.txt into dicts: '### title' starts a case, 'key: value'
    lines set options, '--- section' starts a block of text."""
    cases, case, section = [], None, None
    with open(path, encoding="latin-1") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("### "):
                case = {"title": line[4:], "opts": {}, "blocks": {}}
                cases.append(case)
                section = None
            elif case is None:
                continue
            elif line.startswith("====="):
                section = None
            elif line.startswith("--- "):
                section = line[4:].strip()
                case["blocks"][section] = []
            elif section is None:
                if line.strip():
                    key, _, value = line.partition(":")
                    case["opts"][key.strip()] = value.strip()
            else:
                case["blocks"][section].append(line)
    for case in cases:
        for lines in case["blocks"].values():
            while lines and not lines[-1].strip():
                lines.pop()
            # "<empty>" stands for an empty line that must be kept at the end.
            lines[:] = ["" if l == "<empty>" else l for l in lines]
    return cases


def block_text(lines):
    return "".join(l + "\n" for l in lines)


def check_case(case, transawk, probe, scratch):
    title, opts, blocks = case["title"], case["opts"], case["blocks"]
    problems = []
    prog = os.path.join(scratch, "prog.awk")
    if "layout" in blocks:
        text = "".join(blocks["layout"]).encode("latin-1").decode("unicode_escape")
        with open(prog, "w", encoding="latin-1") as f:
            f.write(text)
        rc, out, err = run([probe, "layout", prog])
    else:
        if "awk-python" in blocks:
            text = eval(" ".join(blocks["awk-python"]))
        else:
            text = block_text(blocks.get("awk", []))
        if opts.get("noeol") == "yes":
            text = text.rstrip("\n")
        with open(prog, "w", encoding="latin-1") as f:
            f.write(text)
        mode = opts.get("mode", "translate")
        if mode == "translate" and "stdout-to" in opts:
            with open(opts["stdout-to"], "w") as sink:
                p = subprocess.run([transawk] + opts.get("args", "").split() + [prog],
                                   stdout=sink, stderr=subprocess.PIPE, env=ENV, timeout=20)
            rc, out, err = p.returncode, "", p.stderr.decode("latin-1")
        elif mode == "translate":
            args = opts.get("args", "").split()
            rc, out, err = run([transawk] + args + [prog])
        elif mode == "stdin":
            rc, out, err = run([transawk] + opts.get("args", "").split(),
                               stdin=text.encode("latin-1"))
        else:
            if mode in ("hash", "num", "cpytill"):
                rc, out, err = run([probe, mode] + opts.get("args", "").split())
            else:
                rc, out, err = run([probe, mode, prog])
    want_status = int(opts.get("status", "0"))
    if rc != want_status:
        problems.append("exit status %d, expected %d" % (rc, want_status))
    out_lines = out.split("\n")
    stripped = [l.lstrip(" \t") for l in out_lines]
    for want in blocks.get("lines", []):
        if want.lstrip(" \t") not in stripped:
            problems.append("missing line: %r" % want)
    for want in blocks.get("exact-lines", []):
        if want not in out_lines:
            problems.append("missing exact line: %r" % want)
    for want in blocks.get("once", []):
        if stripped.count(want.lstrip(" \t")) != 1:
            problems.append("not exactly once: %r" % want)
    for unwanted in blocks.get("absent", []):
        if any(unwanted in l for l in out_lines):
            problems.append("unexpected text: %r" % unwanted)
    for key in ("stdout", "tokens", "tree"):
        if key in blocks and out != block_text(blocks[key]):
            problems.append("%s differs:\n--- got\n%s--- expected\n%s"
                            % (key, out, block_text(blocks[key])))
    if "stderr" in blocks:
        want_err = block_text(blocks["stderr"]).replace("PROG", prog)
        if err != want_err:
            problems.append("stderr differs:\n--- got\n%s--- expected\n%s"
                            % (err, want_err))
    elif err and want_status == 0 and opts.get("stderr") != "any":
        problems.append("unexpected stderr: %r" % err)
    if problems:
        print("FAIL: %s\n  %s" % (title, "\n  ".join(problems)))
        if "lines" in blocks or "absent" in blocks:
            print("--- output was\n" + out)
        return False
    return True


def suite_cases(args):
    cases = parse_cases(os.path.join(HERE, "cases.txt"))
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        for case in cases:
            if not check_case(case, args.transawk, args.probe, scratch):
                failed += 1
    print("%d cases, %d failed" % (len(cases), failed))
    return failed == 0


# ---- progs -----------------------------------------------------------------

def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [l.strip() for l in f if l.strip() and not l.startswith("#")]


def compare_or_update(path, got, update, what):
    if update:
        with open(path, "w", encoding="latin-1") as f:
            f.write(got)
        return None
    if not os.path.exists(path):
        return "%s: no expected file %s" % (what, os.path.basename(path))
    with open(path, encoding="latin-1") as f:
        want = f.read()
    if got != want:
        return "%s differs from %s:\n--- got\n%s" % (what, os.path.basename(path), got)
    return None


def invariant_problems(script, report):
    """What every translation must satisfy whatever its program."""
    problems = []
    if any(ord(c) >= 0x80 for c in script):
        problems.append("a byte above 127 in the script")
    marks = sum(line.count("\t#???") for line in script.split("\n"))
    reported = 0
    for line in report.split("\n"):
        if line.startswith("Please check my work on the "):
            reported = int(line.split()[6])
    if marks != reported:
        problems.append("%d lines marked but %d reported" % (marks, reported))
    return problems


def suite_progs(args):
    progdir = os.path.join(HERE, "progs")
    names = sorted(f[:-4] for f in os.listdir(progdir) if f.endswith(".awk"))
    skip = set(read_lines(os.path.join(progdir, "vesk-skip")))
    mawk = shutil.which("mawk") if args.mawk_check else None
    if args.mawk_check and not mawk:
        print("note: mawk is not installed; its outputs are not checked")
    failed = 0
    for name in names:
        problems = []
        with tempfile.TemporaryDirectory() as scratch:
            for f in os.listdir(progdir):
                if f.startswith(name + ".") or f.startswith(name + "-"):
                    shutil.copy(os.path.join(progdir, f), scratch)
            opts = read_lines(os.path.join(progdir, name + ".opts"))
            tropts = read_lines(os.path.join(progdir, name + ".transawk-opts"))
            data = read_lines(os.path.join(progdir, name + ".inputs"))
            if not data and os.path.exists(os.path.join(progdir, name + ".in")):
                data = [name + ".in"]
            rc, out, err = run([args.transawk] + opts + tropts + [name + ".awk"], cwd=scratch)
            if rc != 0:
                problems.append("transawk exit status %d: %s" % (rc, err))
            else:
                problems.extend(invariant_problems(out, err))
                rc2, out2, _ = run([args.transawk] + opts + tropts + [name + ".awk"], cwd=scratch)
                if out2 != out:
                    problems.append("a second translation differs from the first")
                p = compare_or_update(os.path.join(progdir, name + ".vk"), out, args.update,
                                      "translation")
                if p:
                    problems.append(p)
            if mawk:
                rc, mout, merr = run([mawk] + opts + ["-f", name + ".awk"] + data, cwd=scratch)
                p = compare_or_update(os.path.join(progdir, name + ".mawk.out"), mout,
                                      args.update, "mawk output")
                if p:
                    problems.append(p)
            if args.run_vesk and name not in skip:
                script = os.path.join(scratch, name + ".vk")
                with open(script, "w", encoding="latin-1") as f:
                    f.write(out)
                rc, vout, verr = run([args.run_vesk, script] + data, cwd=scratch)
                with open(os.path.join(progdir, name + ".mawk.out"), encoding="latin-1") as f:
                    want = f.read()
                if vout != want:
                    problems.append("vesk output differs:\n--- got\n%s--- stderr\n%s" % (vout, verr))
        if problems:
            failed += 1
            print("FAIL: %s\n  %s" % (name, "\n  ".join(problems)))
    print("%d programs, %d failed" % (len(names), failed))
    return failed == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--suite", choices=["cases", "progs"], required=True)
    ap.add_argument("--transawk", required=True)
    ap.add_argument("--probe")
    ap.add_argument("--mawk-check", action="store_true")
    ap.add_argument("--run-vesk", metavar="VESK")
    ap.add_argument("--update", action="store_true")
    args = ap.parse_args()
    for attr in ("transawk", "probe", "run_vesk"):
        if getattr(args, attr) and os.sep in getattr(args, attr):
            setattr(args, attr, os.path.abspath(getattr(args, attr)))
    ok = suite_cases(args) if args.suite == "cases" else suite_progs(args)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
