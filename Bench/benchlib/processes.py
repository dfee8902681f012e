"""The processes a benchmark run starts, and what is measured on them.

A measured program runs under the measure launcher (Bench/measure.cpp), which reports
the CPU time and peak RSS of the program and of every descendant it reaped, free of
the driver's own size. Idle-time figures come from /proc while the program runs.
"""

import os
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

# The measure launcher's path, set once by the driver (use_launcher).
_launcher = None


def use_launcher(path):
    """Names the measure launcher that every measured Child runs under."""
    global _launcher
    _launcher = path


class BenchError(Exception):
    """A workload could not be carried out (a process failed, a deadline passed)."""


@dataclass
class Usage:
    """What the kernel counted for a finished process tree."""
    cpu_seconds: float
    peak_rss_kib: int
    wall_seconds: float


@dataclass
class Activity:
    """CPU time and context switches of a running process tree, summed over threads."""
    cpu_seconds: float
    context_switches: int


def now_ns():
    """CLOCK_REALTIME in nanoseconds: the clock the endpoint stamps arrivals with."""
    return time.time_ns()


def wait_until(condition, timeout, what, interval=0.002):
    """Polls condition() until it is true; BenchError after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise BenchError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def _reap(process, timeout):
    """Waits for process; True when it ended within timeout seconds."""
    deadline = time.monotonic() + timeout
    while process.poll() is None:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


class Child:
    """One started program; finish() ends it and gives its Usage.

    With measured=True it runs under the measure launcher: signals sent to the Child
    reach the program through it."""

    def __init__(self, argv, measured=True, **popen_arguments):
        self.argv = argv
        self.usage = None
        self._usage_file = None
        if measured:
            descriptor, self._usage_file = tempfile.mkstemp(prefix="vantrel-bench-usage-")
            os.close(descriptor)
            argv = [_launcher, self._usage_file, *argv]
        self.process = subprocess.Popen(argv, **popen_arguments)

    @property
    def pid(self):
        return self.process.pid

    def finish(self, stop_signal=None, timeout=30.0):
        """Sends stop_signal (if any), waits up to timeout, kills if needed; returns Usage."""
        if self.usage is None:
            if stop_signal is not None and self.process.poll() is None:
                os.kill(self.process.pid, stop_signal)
            if not _reap(self.process, timeout):
                for member in reversed(process_tree(self.process.pid)):
                    _kill(member)
                if not _reap(self.process, 10.0):
                    raise BenchError(f"{self.argv[0]} did not end")
            self._record()
        return self.usage

    def running(self):
        """False once the program has ended (its usage is then recorded)."""
        if self.usage is None and self.process.poll() is not None:
            self._record()
        return self.usage is None

    def _record(self):
        self.usage = Usage(0.0, 0, 0.0)
        if self._usage_file is None:
            return
        with open(self._usage_file) as report:
            fields = dict(field.split("=", 1) for field in report.read().split())
        os.unlink(self._usage_file)
        if not fields:
            raise BenchError(f"no usage recorded for {self.argv[0]}")
        self.usage = Usage(float(fields["cpu_s"]), int(fields["maxrss_kb"]), float(fields["wall_s"]))


def _kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class OutputWatcher:
    """Drains a child's output pipe on a thread and stamps when a marker text first arrives."""

    def __init__(self, stream, marker):
        self.marker = marker.encode()
        self.marker_seen_ns = None
        self._carry = b""  # the end of the last chunk, for a marker split across two reads
        self._stream = stream
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        fd = self._stream.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            if self.marker_seen_ns is None:
                if self.marker in self._carry + chunk:
                    self.marker_seen_ns = now_ns()
                self._carry = chunk[-len(self.marker):]

    def wait_for_marker(self, child, timeout):
        wait_until(lambda: self.marker_seen_ns is not None or not child.running(), timeout,
                   f"{self.marker.decode()!r} from {child.argv[0]}")
        if self.marker_seen_ns is None:
            raise BenchError(f"{child.argv[0]} ended before {self.marker.decode()!r}")
        return self.marker_seen_ns

    def join(self):
        self._thread.join(timeout=10)
        self._stream.close()


def process_tree(pid):
    """The pid and the pids of all its descendants that are alive now."""
    found, pending = [], [pid]
    while pending:
        current = pending.pop()
        found.append(current)
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as children:
                    pending.extend(int(child) for child in children.read().split())
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def activity(pid):
    """CPU time (from schedstat, in ns precision) and context switches of a process tree."""
    cpu_ns, switches = 0, 0
    for member in process_tree(pid):
        try:
            tasks = os.listdir(f"/proc/{member}/task")
        except FileNotFoundError:
            continue
        for task in tasks:
            base = f"/proc/{member}/task/{task}"
            try:
                with open(f"{base}/schedstat") as schedstat:
                    cpu_ns += int(schedstat.read().split()[0])
                with open(f"{base}/status") as status:
                    for line in status:
                        if "ctxt_switches" in line:
                            switches += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                continue
    return Activity(cpu_ns / 1e9, switches)


def descendant_named(pid, name):
    """The first live descendant of pid whose command name is name, or None."""
    for member in process_tree(pid)[1:]:
        try:
            with open(f"/proc/{member}/comm") as comm:
                if comm.read().strip() == name:
                    return member
        except FileNotFoundError:
            continue
    return None
