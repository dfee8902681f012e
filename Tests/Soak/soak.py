#!/usr/bin/env python3
"""The fault suite: runs the real `vantrel -debug` against a faulty endpoint on loopback
under faults, kills and a full log disk, and proves with figures that no file is lost,
mangled, or deleted before every target accepted it.

    soak.py --binary PATH/vantrel --endpoint PATH/vantrel_faulty_endpoint [--short]
            [--only 1,5] [--seed N]

Each scenario ends with one line of figures:
    [N title] files=N delivered=N duplicates=N lost=0 corrupted=0 deleted_unaccepted=0
and the run with "soak: N passed, N failed, N skipped". Exit status 1 when any failed.
"""

import argparse
import os
import random
import subprocess
import sys
import threading
import time

# The suite runs from the source tree: leave no bytecode caches in it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from soaklib import inotify, processes  # noqa: E402
from soaklib.run import ScenarioRun  # noqa: E402


def sized(suite, short, full):
    return short if suite.short else full


def endpoint_fails(suite):
    """1. The endpoint answers 500 for a seeded 30 % of requests; two targets, each failing
    on its own, so a file may be deleted only once both accepted it."""
    run = ScenarioRun(suite, 1, "http-500", 1, [{"fail_rate": 0.3}, {"fail_rate": 0.3}])
    run.vantrel.start()
    for _ in range(sized(suite, 150, 600)):
        run.book.write()
    run.wait_settled(sized(suite, 60, 240))
    if not all(records.outcomes["F"] for records in run.records):
        run.problems.append("the endpoints never answered 500: nothing was tested")
    return run


def endpoint_down(suite):
    """2. The endpoint is down for a while (connections refused), then comes back."""
    run = ScenarioRun(suite, 2, "endpoint-down", 1, [{}])
    run.vantrel.start()
    count = sized(suite, 100, 400)
    for _ in range(count // 2):
        run.book.write()
    run.wait_settled(60)
    run.endpoints[0].stop()
    for _ in range(count - count // 2):
        run.book.write()
    down = sized(suite, 4, 15)
    time.sleep(down)
    run.note("endpoint down for %d s with %d files waiting" % (down, count - count // 2))
    run.endpoints[0].start()
    run.wait_settled(sized(suite, 60, 120))
    return run


def endpoint_stalls(suite):
    """3. The endpoint accepts and never answers, or stalls in the middle of its answer:
    the forwarder gives up on that exchange within its time-out and goes on."""
    timeout = 2
    run = ScenarioRun(suite, 3, "stall", 1, [{"stall_rate": 0.1, "stall_reply_rate": 0.1}],
                      http_timeout=timeout)
    run.vantrel.start()
    for _ in range(sized(suite, 40, 150)):
        run.book.write()
    run.wait_settled(sized(suite, 90, 240))
    held = [ms for records in run.records for ms in records.held_ms]
    if not held:
        run.problems.append("no exchange stalled: nothing was tested")
    else:
        run.note("%d stalled exchanges; the longest was held %d ms (time-out %d s)"
                 % (len(held), max(held), timeout))
        if max(held) > (timeout + 3) * 1000:
            run.problems.append("a stalled exchange was held %d ms, beyond the %d s time-out"
                                % (max(held), timeout))
    return run


def endpoint_resets(suite):
    """4. The endpoint resets connections in the middle of the body."""
    run = ScenarioRun(suite, 4, "reset-mid-body", 1, [{"reset_rate": 0.3}],
                      min_size=64 * 1024, max_size=1024 * 1024)
    run.vantrel.start()
    for _ in range(sized(suite, 40, 200)):
        run.book.write()
    run.wait_settled(sized(suite, 60, 180))
    if not run.records[0].outcomes["R"]:
        run.problems.append("no connection was reset: nothing was tested")
    return run


def killed_repeatedly(suite):
    """5. kill -9 of vantrel at random moments during a stream of files, restarting it each
    time: every file delivered at least once, none lost."""
    run = ScenarioRun(suite, 5, "kill-9", 2, [{}])
    count = sized(suite, 300, 2000)
    wanted_kills = sized(suite, 6, 24)
    stream_seconds = sized(suite, 10, 40)
    rng = random.Random(suite.seed + 5)

    def stream():
        for _ in range(count):
            run.book.write()
            time.sleep(stream_seconds / count)

    writer = threading.Thread(target=stream)
    run.vantrel.start()
    writer.start()
    kills = 0
    while writer.is_alive() or kills < wanted_kills:
        time.sleep(rng.uniform(0.2, 2 * stream_seconds / wanted_kills))
        run.vantrel.kill()
        kills += 1
        run.vantrel.start()
    writer.join()
    run.note("%d kills during a stream of %d files" % (kills, count))
    run.wait_settled(sized(suite, 60, 120))
    return run


def slow_writers(suite):
    """6. Files written in chunks over 2 s while held open, with sweeps every second:
    never sent partially."""
    run = ScenarioRun(suite, 6, "slow-writers", 1, [{}], min_size=4096, max_size=65536)
    run.vantrel.start()
    writers = []
    for _ in range(sized(suite, 10, 40)):
        writer = threading.Thread(target=run.book.write_slowly, args=(8, 2.0))
        writer.start()
        writers.append(writer)
        time.sleep(0.1)
    for writer in writers:
        writer.join()
    run.wait_settled(60)
    return run


def burst(suite):
    """7. A burst of files into one directory while the forwarder is held in a slow
    exchange, so the kernel's notification queue overflows: all delivered without waiting
    for the periodic sweep (its period is an hour here)."""
    hold_ms = 8000
    run = ScenarioRun(suite, 7, "burst", 3600,
                      [{"delayed_answers": 1, "answer_delay_ms": hold_ms}],
                      http_timeout=30, max_size=256)
    run.vantrel.start()
    run.book.write()
    if not processes.wait_until(lambda: os.path.getsize(run.vantrel.output_path) > 0 and
                                b"Sending buffer" in open(run.vantrel.output_path, "rb").read(),
                                10):
        run.problems.append("the first file was never sent")
    probe = inotify.OverflowProbe(run.inbox)
    count = sized(suite, 20000, 50000)
    began = time.monotonic()
    for _ in range(count):
        run.book.write()
    run.note("%d files written in %.1f s while the first exchange was held %d ms"
             % (count, time.monotonic() - began, hold_ms))
    if not probe.overflowed():
        run.problems.append("the kernel's notification queue did not overflow: nothing was tested")
    else:
        run.note("the kernel's notification queue overflowed during the burst")
    run.wait_settled(sized(suite, 120, 400))
    return run


def full_log_disk(suite):
    """8. The log directory on a full file system (a small tmpfs in a private mount
    namespace): forwarding goes on, nothing lost."""
    wrapper = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs -o size=128k,nr_inodes=48 tmpfs "$0" && exec "$@"']
    probe = subprocess.run(wrapper + ["/tmp", "true"], capture_output=True)
    if os.geteuid() != 0 or probe.returncode != 0:
        return "mounting a tmpfs is not allowed here (needs root and unshare -m)"
    run = ScenarioRun(suite, 8, "log-disk-full", 1, [{}])
    run.vantrel.wrapper = wrapper + [run.logs]
    run.vantrel.start()
    for _ in range(sized(suite, 80, 300)):
        run.book.write()
    run.wait_settled(sized(suite, 60, 120))
    return run


SCENARIOS = [endpoint_fails, endpoint_down, endpoint_stalls, endpoint_resets,
             killed_repeatedly, slow_writers, burst, full_log_disk]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True, help="the vantrel executable")
    parser.add_argument("--endpoint", required=True, help="the vantrel_faulty_endpoint executable")
    parser.add_argument("--short", action="store_true", help="smaller counts, at most 3 minutes")
    parser.add_argument("--only", default="", help="comma-separated scenario numbers")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep every work directory")
    suite = parser.parse_args()
    for program in (suite.binary, suite.endpoint):
        if not os.access(program, os.X_OK):
            sys.exit("soak: %s is not an executable" % program)
    chosen = {int(n) for n in suite.only.split(",") if n.strip()}

    passed = failed = skipped = 0
    began = time.monotonic()
    for number, scenario in enumerate(SCENARIOS, 1):
        if chosen and number not in chosen:
            continue
        print("== %d. %s" % (number, scenario.__doc__.split("\n")[0].split(". ", 1)[1]), flush=True)
        suite.current = None
        try:
            run = scenario(suite)
        except (processes.SoakError, OSError, subprocess.SubprocessError) as error:
            print("    FAILED: %s" % error, flush=True)
            if suite.current:
                suite.current.abandon()
            failed += 1
            continue
        if isinstance(run, str):
            print("[%d skipped] %s" % (number, run), flush=True)
            skipped += 1
            continue
        ok, _ = run.finish()
        passed += ok
        failed += not ok
    print("soak: %.0f s" % (time.monotonic() - began))
    print("soak: %d passed, %d failed, %d skipped" % (passed, failed, skipped), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
