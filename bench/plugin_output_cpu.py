#!/usr/bin/python3
"""The whole plugin's CPU per MiB of a followed log (a benchmark, not a test).

    /usr/bin/python3 bench/plugin_output_cpu.py [--mib 16] [--rounds 3] [--pieces 32768,4096] \
        LABEL=BINARY [LABEL=BINARY ...]

A job on the simulated cluster writes MIB lines of 1 MiB once its output is asked for and its log
is followed; the runtime cuts each line into 16 KiB entries, each stamped by the kubelet (as before
1.26), and the API server forwards the followed log in chunks of each size in --pieces. The figure is
the plugin process's CPU (all its threads: TLS, HTTP, the log reader, the stream, JSON and the
frames on its stdout) from the output request until the framework has the whole text, per MiB of
the log as served, the median of --rounds; the binaries run in turn, round after round, on the same
cluster, and each is also shown against the first one given.

With --callgrind, each plugin runs under valgrind's callgrind, which counts the instructions of
all its threads while the text comes (switched on at the output request's first byte and off
once the framework has it all): a figure without the noise of a busy machine (one round is
enough; each run is about fifty times slower).
"""

import argparse
import os
import glob
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tools"), os.path.join(ROOT, "tests", "python", "driver"), os.path.dirname(
    os.path.abspath(__file__))]

from plugin_bench import Api, job_object, start_plugin  # noqa: E402
from quarvel_driver import ResponseType, job_output, job_status  # noqa: E402
from simcluster.control import SimCluster  # noqa: E402

LINE = 1 << 20
ENTRY = 16384
STAMP = len("2026-12-17T02:49:00.123456789Z ")


def cpu_ns(pid):
    """CPU time of every thread of the process, in ns (from the scheduler's own count)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def line(index):
    text = "line %d " % index
    text += "the quick brown fox jumps over the lazy dog 0123456789 " * (LINE // 55 + 1)
    return text[:LINE - 1] + "\n"


def callgrind_total(path):
    with open(path) as f:
        for text in f:
            if text.startswith("summary:") or text.startswith("totals:"):
                return int(text.split()[1])
    raise RuntimeError("no totals in " + path)


def follow_once(binary, sim, api, index, pieces, mib, callgrind=False):
    directory = tempfile.mkdtemp()
    if callgrind:
        wrapper = os.path.join(directory, "plugin.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec valgrind -q --tool=callgrind --instr-atstart=no --callgrind-out-file=%s "
                    "%s \"$@\"\n" % (os.path.join(directory, "callgrind.out.%p"), binary))
        os.chmod(wrapper, 0o755)
        binary = wrapper
    name, obj = job_object(index)
    sim.job_script(name, hold="running", output=[], pendingSeconds=0, kubeletStamps="entries",
                   logChunkBytes=pieces)
    api.post_job(obj)
    driver = start_plugin(binary, sim, directory)
    try:
        driver.request(job_status, "*", username="*")
        driver.wait_for_status(name, "Running", timeout=60)
        orid = driver.request(job_output, name, username="*")
        sim.wait_for(lambda: any(s.get("kind") == "log" for s in sim.streams()),
                     timeout=30, what="the followed log")
        text = [line(i) for i in range(mib)]
        want = sum(len(t) for t in text)
        before = cpu_ns(driver.process.pid)
        if callgrind:
            subprocess.run(["callgrind_control", "-i", "on", str(driver.process.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for t in text:
            sim.job_action(name, "output", text=t)

        def received():
            return sum(len(o.get("output", "")) for o in driver.responses_to(orid)
                       if o.get("messageType") == ResponseType.JOB_OUTPUT)
        sim.wait_for(lambda: received() >= want, timeout=300, interval=0.05, what="the whole text")
        used = cpu_ns(driver.process.pid) - before
        served = want + STAMP * ((LINE + ENTRY - 1) // ENTRY) * mib
        if callgrind:
            subprocess.run(["callgrind_control", "-d", str(driver.process.pid)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            dumps = sorted(glob.glob(os.path.join(directory, "callgrind.out.*.*")))
            # (millions of instructions per MiB)
            return sum(callgrind_total(d) for d in dumps) / 1e6 / (served / float(1 << 20))
        return used / 1e6 / (served / float(1 << 20))
    finally:
        driver.stop(signal_first=15)
        sim.job_action(name, "finish")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binaries", nargs="+", help="LABEL=BINARY")
    p.add_argument("--mib", type=int, default=16)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--pieces", default="32768,4096")
    p.add_argument("--callgrind", action="store_true")
    args = p.parse_args()
    trees = [b.split("=", 1) for b in args.binaries]
    sizes = [int(s) for s in args.pieces.split(",")]

    sim = SimCluster.start("--chunk-threshold", "0")
    figures = {(label, size): [] for label, _ in trees for size in sizes}
    index = 0
    try:
        api = Api(sim)
        for _ in range(args.rounds):
            for size in sizes:
                for label, binary in trees:
                    index += 1
                    figures[(label, size)].append(follow_once(binary, sim, api, index, size, args.mib,
                                                                          args.callgrind))
    finally:
        sim.stop()
    unit = "M instr/MiB" if args.callgrind else "ms/MiB"
    print("plugin %s per MiB of a log of 1 MiB lines, every 16 KiB entry stamped (median of %d rounds, %d MiB each)"
          % ("instructions (callgrind)" if args.callgrind else "CPU", args.rounds, args.mib))
    for size in sizes:
        first = statistics.median(figures[(trees[0][0], size)])
        for label, _ in trees:
            values = figures[(label, size)]
            median = statistics.median(values)
            print("  pieces %5d B  %-10s %6.2f %s  (%s)  %.3f x %s"
                  % (size, label, median, unit, " ".join("%.2f" % v for v in values), median / first, trees[0][0]))


if __name__ == "__main__":
    main()
