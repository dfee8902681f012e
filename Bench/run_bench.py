#!/usr/bin/env python3
"""Runs the forwarder's benchmark workloads against a loopback endpoint, next to the bare
loop and the naive peer, and prints one table of medians.

    run_bench.py [--smoke] [--only W1,W3] [--results Bench/RESULTS.md] ...

--smoke uses tiny sizes and one run, so the harness itself stays working; its numbers
mean nothing. Progress goes to standard error, the table to standard output.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__ folders
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from benchlib.flow_workloads import LargeFile, Latency, Throughput  # noqa: E402
from benchlib.processes import BenchError, use_launcher  # noqa: E402
from benchlib.report import goals, goals_text, machine_text, medians, table, write_results  # noqa: E402
from benchlib.runs import MIB, Sizes, Tools  # noqa: E402
from benchlib.start_workloads import Backlog, Idle, ManyDirectories  # noqa: E402

WORKLOADS = (Throughput, Latency, LargeFile, Backlog, ManyDirectories, Idle)
SMOKE_SIZES = Sizes(files=50, naive_files=50, latency_files=25, large_bytes=4 * MIB, backlog_files=50,
                    directories=20, idle_seconds=2.0, runs=1)


def parse_arguments():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(os.path.dirname(here), "build-bench")
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one run")
    parser.add_argument("--only", default="", help="comma-separated workloads to run, e.g. W1,W3")
    parser.add_argument("--results", help="also write the results page to this path")
    parser.add_argument("--build-type", default="unknown", help="recorded in the results page")
    parser.add_argument("--vantrel", default=os.path.join(build, "vantrel"))
    parser.add_argument("--endpoint", default=os.path.join(build, "Bench", "vantrel_bench_endpoint"))
    parser.add_argument("--bare-loop", default=os.path.join(build, "Bench", "vantrel_bench_bare_loop"))
    parser.add_argument("--measure", default=os.path.join(build, "Bench", "vantrel_bench_measure"))
    parser.add_argument("--naive-peer", default=os.path.join(here, "naive_peer.sh"))
    parser.add_argument("--workdir", default=tempfile.gettempdir(), help="where the runs' folders go")
    sizes = parser.add_argument_group("sizes (defaults: the full workloads, or tiny with --smoke)")
    for name, help_text in (("runs", "runs per workload"), ("files", "W1 files"),
                            ("naive-files", "W1 files for the naive peer"), ("latency-files", "W2 files"),
                            ("large-mib", "W3 file size in MiB"), ("backlog-files", "W4 files"),
                            ("directories", "W5 directories")):
        sizes.add_argument(f"--{name}", type=int, help=help_text)
    sizes.add_argument("--idle-seconds", type=float, help="W6 idle time")
    return parser.parse_args()


def chosen_sizes(arguments):
    sizes = Sizes(**vars(SMOKE_SIZES)) if arguments.smoke else Sizes()
    for name in ("runs", "files", "naive_files", "latency_files", "backlog_files", "directories", "idle_seconds"):
        value = getattr(arguments, name)
        if value is not None:
            setattr(sizes, name, value)
    if arguments.files is not None and arguments.naive_files is None:
        sizes.naive_files = arguments.files
    if arguments.large_mib is not None:
        sizes.large_bytes = arguments.large_mib * MIB
    return sizes


def check_tools(tools, sizes, workloads):
    """Fails early, with the reason, when something the chosen workloads need is missing."""
    for path in (tools.vantrel, tools.endpoint, tools.bare_loop, tools.measure):
        if not os.access(path, os.X_OK):
            raise BenchError(f"{path} is not built (scripts/bench builds it)")
    for program in ("inotifywait", "curl", "bash"):
        if shutil.which(program) is None:
            raise BenchError(f"{program} is missing (scripts/setup installs it)")
    if LargeFile in workloads:
        free = shutil.disk_usage(tools.workdir).free
        if free < sizes.large_bytes + 2 * 1024 * MIB:
            raise BenchError(f"W3 needs {sizes.large_bytes / 2**30:.1f} GiB and 2 GiB spare in {tools.workdir}; "
                             f"{free / 2**30:.1f} GiB free")


def progress(text):
    print(text, file=sys.stderr, flush=True)


def run_workload(kind, tools, sizes):
    """Runs one workload sizes.runs times; returns {peer: {figure: median}}."""
    workload = kind(tools, sizes)
    if hasattr(workload, "setup"):
        progress(f"{kind.key}: preparing")
        workload.setup()
    try:
        runs = []
        for number in range(1, sizes.runs + 1):
            started = time.monotonic()
            runs.append(workload.run_once())
            summary = "; ".join(f"{peer} " + ", ".join(f"{figure}={value:.4g}" for figure, value in figures.items())
                                for peer, figures in runs[-1].items())
            progress(f"{kind.key} run {number}/{sizes.runs} ({time.monotonic() - started:.0f} s): {summary}")
        return medians(runs)
    finally:
        if hasattr(workload, "teardown"):
            workload.teardown()


def main():
    arguments = parse_arguments()
    sizes = chosen_sizes(arguments)
    tools = Tools(*(os.path.abspath(path) for path in (
        arguments.vantrel, arguments.endpoint, arguments.bare_loop, arguments.measure, arguments.naive_peer,
        arguments.workdir)))
    use_launcher(tools.measure)
    wanted = {key.strip().upper() for key in arguments.only.split(",") if key.strip()}
    workloads = [kind for kind in WORKLOADS if not wanted or kind.key in wanted]
    try:
        check_tools(tools, sizes, workloads)
        loads = [os.getloadavg()[0]]
        results = {}
        for kind in workloads:
            results[kind.key] = run_workload(kind, tools, sizes)
        loads.append(os.getloadavg()[0])
    except BenchError as error:
        print(f"run_bench: {error}", file=sys.stderr)
        return 1

    print(machine_text(arguments.build_type, sizes, loads))
    print()
    print(table(results, sizes))
    print()
    print("Goals" + (" (tiny smoke sizes: not meaningful)" if arguments.smoke else "") + ":")
    print(goals_text(goals(results, sizes)))
    if arguments.results:
        write_results(arguments.results, arguments.build_type, sizes, loads, results)
        progress(f"results written to {arguments.results}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
