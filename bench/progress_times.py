#!/usr/bin/env python3
"""When the progress lines of a compression reach the console.

Runs `PROGRAM [ARGS] FILE` with its standard output and standard error on a pseudo-terminal, as
a user's console would be, timestamps every chunk it writes, and reports, from the start line
("Compressing ...") on: the time to the first progress line, the times by which 10%, 50% and 90%
of the progress lines had arrived, the times at which the shown percentage first reached 10, 50
and 90, the 100% line, the end of the process, and the longest silence between two progress
lines. Lines that say p% should arrive at about p% of the time to the 100% line.

Usage: bench/progress_times.py [--program P] [--args 'ARGS'] [--taskset CPUS] [--work DIR]
                               [--start REGEX] [--progress REGEX] FILE...
The FILE is linked (or copied) into the work folder so that the output is written there; the
output is removed afterwards. It prints figures and never passes or fails a threshold.
"""
import argparse
import errno
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import time
import tty

ROOT = pathlib.Path(__file__).resolve().parent.parent


def build_program():
    build = ROOT / "build-whole"
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j" + os.environ.get("VELORINTH_JOBS", "6"),
                    "--target", "Velorinth"], check=True, stdout=subprocess.DEVNULL)
    return build / "Velorinth"


def run_on_terminal(command):
    """Runs command with stdout and stderr on a raw pseudo-terminal; returns (start time, exit
    status, [(arrival time, bytes)])."""
    master, slave = os.openpty()
    tty.setraw(slave)  # no newline translation: the bytes arrive as written
    start = time.monotonic()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 1 << 16)
        except OSError as e:  # EIO: every writer has closed the terminal
            if e.errno != errno.EIO:
                raise
            break
        if not data:
            break
        chunks.append((time.monotonic(), data))
    os.close(master)
    status = child.wait()
    return start, time.monotonic(), status, chunks


def lines_with_times(chunks):
    """Splits the output into lines ended by "\\n" or "\\r", each with the arrival time of the
    chunk that ended it."""
    lines, pending = [], b""
    for t, data in chunks:
        pending += data
        parts = re.split(rb"[\r\n]", pending)
        pending = parts.pop()
        lines += [(t, p.decode("utf-8", "replace")) for p in parts]
    return lines


def report(path, args, program):
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    target = work / path.name
    target.unlink(missing_ok=True)
    try:
        os.link(path, target)
    except OSError:
        shutil.copyfile(path, target)
    with open(target, "rb") as f:  # warm the page cache
        while f.read(1 << 24):
            pass
    command = ([*(["taskset", "-c", args.taskset] if args.taskset else [])] + [str(program)]
               + shlex.split(args.args) + [str(target)])
    before = set(work.iterdir())
    load = open("/proc/loadavg").read().split()[:3]
    start, end, status, chunks = run_on_terminal(command)
    for made in set(work.iterdir()) - before:
        made.unlink()
    target.unlink()
    if status < 0:
        sys.exit(f"{' '.join(command)}: killed by signal {-status} (9: most often the kernel's "
                 "out-of-memory killer)")
    if status != 0:
        sys.exit(f"{' '.join(command)}: status {status}")

    lines = lines_with_times(chunks)
    start_re, progress_re = re.compile(args.start), re.compile(args.progress)
    origin = next((t for t, s in lines if start_re.search(s)), None)
    origin_name = "start line"
    if origin is None:
        origin, origin_name = start, "process start"
    progress = [(t, float(m.group(1))) for t, s in lines if (m := progress_re.search(s))]
    if not progress:
        sys.exit(f"{' '.join(command)}: no progress line matched {args.progress!r}")

    def at_share(share):  # time by which that share of the progress lines had arrived
        return progress[max(0, -(-len(progress) * share // 100) - 1)][0] - origin

    def at_shown(percent):  # time at which the shown percentage first reached it
        return next(t for t, p in progress if p >= percent) - origin

    gaps = [b[0] - a[0] for a, b in zip(progress, progress[1:])]
    first_gap = progress[0][0] - origin
    full = progress[-1][0] - origin
    print(f"{path.name}: {path.stat().st_size} bytes; CPUs {args.taskset or 'all'}; "
          f"load {' '.join(load)}; {' '.join(command)}")
    print(f"  start line {origin - start:.2f} s after the process start; times below from the "
          f"{origin_name}")
    print(f"  {len(progress)} progress lines; first after {first_gap:.2f} s; 100% line at "
          f"{full:.2f} s; process end at {end - origin:.2f} s")
    print("  lines arrived     10%: {:7.2f} s   50%: {:7.2f} s   90%: {:7.2f} s".format(
        *map(at_share, (10, 50, 90))))
    print("  shown percentage  10%: {:7.2f} s   50%: {:7.2f} s   90%: {:7.2f} s".format(
        *map(at_shown, (10, 50, 90))))
    if full > 0:
        print("  as shares of the time to the 100% line: shown 10/50/90% at {:.0f}/{:.0f}/{:.0f}%"
              .format(*(100 * at_shown(p) / full for p in (10, 50, 90))))
    print(f"  longest silence between progress lines {max(gaps, default=0):.2f} s "
          f"(before the first: {first_gap:.2f} s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+", type=pathlib.Path)
    parser.add_argument("--program", help="default: Velorinth built here (Release, build-whole/)")
    parser.add_argument("--args", default="", help="arguments before FILE")
    parser.add_argument("--taskset", help="run under taskset -c CPUS")
    parser.add_argument("--work", default=str(ROOT / "build-whole" / "progress"))
    parser.add_argument("--start", default=r"^Compressing ", help="regex of the start line")
    parser.add_argument("--progress", default=r"Done (\d+)%",
                        help="regex of a progress line; group 1 is its percentage")
    args = parser.parse_args()
    program = pathlib.Path(args.program).resolve() if args.program else build_program()
    for path in args.files:
        report(path.resolve(), args, program)


if __name__ == "__main__":
    main()
