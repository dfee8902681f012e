"""Turns the medians of all runs into the results table, the goal verdicts and
Bench/RESULTS.md."""

import datetime
import os
import platform
import statistics

PEERS = ("vantrel", "bare", "naive")


def medians(runs):
    """{peer: {figure: median}} over a list of run_once() results."""
    combined = {}
    for run in runs:
        for peer, figures in run.items():
            for figure, value in figures.items():
                combined.setdefault(peer, {}).setdefault(figure, []).append(value)
    return {peer: {figure: statistics.median(values) for figure, values in figures.items()}
            for peer, figures in combined.items()}


def _number(value):
    if value is None:
        return "n/a"
    if value == 0 or isinstance(value, int):
        return f"{value:,}"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.3g}" if value >= 0.01 else f"{value:.4f}"


def _ratio(value):
    if value >= 10:
        return f"{value:,.0f}"
    return f"{value:.2f}" if value >= 0.1 else f"{value:.2g}"


def _rows(sizes):
    """(workload key, workload label, figure label, figure, peers to compare against)."""
    kib = sizes.file_bytes // 1024
    idle = f"{sizes.idle_seconds:g} s"

    def naive(count):
        return f"; naive: first {sizes.naive_files:,}" if sizes.naive_files < count else ""

    return [
        ("W1", f"W1 throughput ({sizes.files:,} x {kib} KiB{naive(sizes.files)})", "files/s", "rate", ("bare", "naive")),
        ("W1", "", "CPU s per 1,000 files", "cpu_per_1000", ("bare", "naive")),
        ("W1", "", "peak RSS, MiB", "rss_mib", ("bare", "naive")),
        ("W2", f"W2 latency ({sizes.latency_files:,} files, one per "
               f"{sizes.latency_interval * 1000:g} ms{naive(sizes.latency_files)})", "p50, ms", "p50_ms", ("bare", "naive")),
        ("W2", "", "p99, ms", "p99_ms", ("bare", "naive")),
        ("W2", "", "max, ms", "max_ms", ("bare", "naive")),
        ("W3", f"W3 large file ({sizes.large_bytes / 2**30:g} GiB); naive = curl -T", "MB/s", "mb_per_s",
         ("bare", "naive")),
        ("W3", "", "peak RSS, MiB", "rss_mib", ("bare", "naive")),
        ("W4", f"W4 backlog ({sizes.backlog_files:,} files at start)", "time to drain, s", "drain_s", ("bare",)),
        ("W4", "", "files/s", "rate", ("bare",)),
        ("W5", f"W5 many directories ({sizes.directories:,}{naive(sizes.directories)})", "start-up, s", "startup_s", ("naive",)),
        ("W5", "", "peak RSS, MiB", "rss_mib", ("bare", "naive")),
        ("W5", "", "drain, files/s", "rate", ("bare", "naive")),
        ("W6", f"W6 idle ({idle})", f"CPU s in {idle}", "cpu_s", ("naive",)),
        ("W6", "", f"wake-ups in {idle}", "wakeups", ("naive",)),
    ]


def table(results, sizes):
    """The Markdown table: workload, figure, vantrel, bare loop, naive peer, ratio."""
    lines = ["| workload | figure | vantrel | bare loop | naive peer | ratio (vantrel / other) |",
             "|---|---|---:|---:|---:|---|"]
    for key, label, figure_label, figure, compared in _rows(sizes):
        if key not in results:
            continue
        values = {peer: results[key].get(peer, {}).get(figure) for peer in PEERS}
        ratios = []
        for peer in compared:
            if values["vantrel"] is not None and values[peer]:
                name = "curl -T" if key == "W3" and peer == "naive" else peer
                ratios.append(f"{_ratio(values['vantrel'] / values[peer])}x {name}")
        lines.append(f"| {label} | {figure_label} | " + " | ".join(_number(values[peer]) for peer in PEERS) +
                     f" | {', '.join(ratios) or '-'} |")
    return "\n".join(lines)


def _figure(results, key, peer, figure):
    return results.get(key, {}).get(peer, {}).get(figure)


def goals(results, sizes):
    """[(goal text, measured text, met)] for every goal whose workloads ran."""
    def get(key, peer, figure):
        return _figure(results, key, peer, figure)

    idle_limit = 0.05 * sizes.idle_seconds / 60
    # (workloads needed, goal, measured value, comparison, limit)
    checks = [
        (("W1",), "W1 files/s >= 0.6 x bare loop",
         lambda: (get("W1", "vantrel", "rate"), ">=", 0.6 * get("W1", "bare", "rate"))),
        (("W1",), "W1 files/s >= 20 x naive peer",
         lambda: (get("W1", "vantrel", "rate"), ">=", 20 * get("W1", "naive", "rate"))),
        (("W2",), "W2 p99 <= 10 ms", lambda: (get("W2", "vantrel", "p99_ms"), "<=", 10)),
        (("W2",), "W2 max <= 50 ms", lambda: (get("W2", "vantrel", "max_ms"), "<=", 50)),
        (("W3",), "W3 peak RSS <= 32 MiB", lambda: (get("W3", "vantrel", "rss_mib"), "<=", 32)),
        (("W3",), "W3 MB/s >= 0.8 x curl -T",
         lambda: (get("W3", "vantrel", "mb_per_s"), ">=", 0.8 * get("W3", "naive", "mb_per_s"))),
        (("W4",), "W4 files/s >= 0.6 x bare loop",
         lambda: (get("W4", "vantrel", "rate"), ">=", 0.6 * get("W4", "bare", "rate"))),
        (("W5",), "W5 start-up <= 2 s", lambda: (get("W5", "vantrel", "startup_s"), "<=", 2)),
        (("W5",), "W5 peak RSS <= 96 MiB", lambda: (get("W5", "vantrel", "rss_mib"), "<=", 96)),
        (("W5", "W1"), "W5 drain files/s >= 0.5 x W1 files/s",
         lambda: (get("W5", "vantrel", "rate"), ">=", 0.5 * get("W1", "vantrel", "rate"))),
        (("W6",), f"W6 CPU < {idle_limit:.3g} s in {sizes.idle_seconds:g} s idle",
         lambda: (get("W6", "vantrel", "cpu_s"), "<", idle_limit)),
    ]
    compare = {">=": lambda a, b: a >= b, "<=": lambda a, b: a <= b, "<": lambda a, b: a < b}
    verdicts = []
    for needed, goal, values in checks:
        if not all(key in results for key in needed):
            continue
        measured, comparison, limit = values()
        verdicts.append((goal, f"{_number(measured)} (limit {_number(limit)})",
                         compare[comparison](measured, limit)))
    return verdicts


def goals_text(verdicts):
    return "\n".join(f"- {'met   ' if met else 'MISSED'} {goal}: {measured}" for goal, measured, met in verdicts)


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine_text(build_type, sizes, loads):
    """The lines that say where and how the numbers were taken."""
    return "\n".join([
        f"- date: {datetime.datetime.now().astimezone().strftime('%Y-%m-%d %H:%M %Z')}",
        f"- nproc: {os.cpu_count()} ({_cpu_model()})",
        f"- kernel: {platform.release()}",
        f"- build type: {build_type}",
        f"- runs per workload: {sizes.runs}, median reported",
        f"- load average (1 min) at start / end: {loads[0]:.2f} / {loads[1]:.2f}",
    ])


def write_results(path, build_type, sizes, loads, results):
    """Writes RESULTS.md: the machine, the table, the goals and how each figure is taken."""
    text = f"""# Benchmark results

Written by `scripts/bench` (Bench/run_bench.py); rerun it to refresh this page.

{machine_text(build_type, sizes, loads)}

{table(results, sizes)}

Goals:

{goals_text(goals(results, sizes))}

How the figures are taken (all peers post to the same loopback endpoint, which answers
200 "OK" and counts body bytes without keeping them):

- vantrel runs as `vantrel -debug -config FILE` with its console output read through a pipe.
  The bare loop is Bench/bare_loop.cpp (libcurl, a new connection per file, no log, no
  deletion); the naive peer is Bench/naive_peer.sh (inotifywait piped into curl and rm).
- W1: from the first write to the last file seen gone (polled every 3 ms); the bare loop's
  time is its own sending loop over the same files, written beforehand. CPU time and peak RSS
  come from wait4() in Bench/measure.cpp, a small launcher, so the driver's own size is not
  inherited (the naive peer's include its curl and rm children; its peak RSS is that of its
  largest single process). The naive peer forks curl per file, so it gets at most the first
  `--naive-files` files of W1, W2 and W5.
- W2: CLOCK_REALTIME after the writer's close() to the endpoint's stamp of the last body
  byte. The bare loop is handed each path through a pipe right after close().
- W3: vantrel from the moment the file is moved into its directory to its deletion;
  the bare loop's own sending time; `curl -T` from start to exit. MB = 10^6 bytes.
- W4: from starting the process to the last file gone; the naive peer cannot see files
  that exist before inotifywait starts, so it has no figure.
- W5: start-up is the time to the first "Scanning all directories for sneaky files." line
  (naive peer: to inotifywait's "Watches established."); drain from the first dropped
  file to the last one gone.
- W6: CPU time (per-thread schedstat) and context switches of the whole process tree
  over the idle window, taken after start-up.
- The machine has 2 cores, shared with the endpoint, the driver and whatever else runs
  at the time; the load averages above say how busy it was.
"""
    with open(path, "w") as results_file:
        results_file.write(text)
