"""Folders, files, configurations and the receiving endpoint of one measured run."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from xml.sax.saxutils import quoteattr

from .processes import BenchError, Child, now_ns, wait_until

PAYLOAD_BYTE = b"x"


def file_names(count, prefix="f"):
    """count distinct names that sort in writing order."""
    return [f"{prefix}{index:06d}.dat" for index in range(count)]


def write_file(path, payload):
    """Creates path with payload and closes it; returns CLOCK_REALTIME ns after close()."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        os.write(descriptor, payload)
    finally:
        os.close(descriptor)
    return now_ns()


def write_files(paths, size):
    """Writes every path as fast as one writer can; returns the ns before the first write."""
    payload = PAYLOAD_BYTE * size
    first = now_ns()
    for path in paths:
        write_file(path, payload)
    return first


def write_paced(paths, size, interval, after_close=None):
    """Writes one file every interval seconds; returns {name: ns after its close()}."""
    payload = PAYLOAD_BYTE * size
    closed = {}
    start = time.monotonic()
    for index, path in enumerate(paths):
        delay = start + index * interval - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        closed[os.path.basename(path)] = write_file(path, payload)
        if after_close is not None:
            after_close(path)
    return closed


def write_large_file(path, size):
    """Writes a file of size bytes in 1 MiB blocks and waits until it is on disk, so that
    no write-back of it competes with the transfers measured afterwards."""
    block = bytes(range(256)) * 4096
    with open(path, "wb") as large:
        remaining = size
        while remaining > 0:
            remaining -= large.write(block[:min(remaining, len(block))])
        large.flush()
        os.fsync(large.fileno())


def vantrel_configuration(path, directories, url, log_directory, sweep_seconds):
    """Writes the forwarder's XML configuration watching directories, all posting to url."""
    lines = ["<?xml version=\"1.0\"?>", "<configuration>", "  <vantrel-path>"]
    lines += [f"    <directory path={quoteattr(directory)} url={quoteattr(url)}/>" for directory in directories]
    lines += ["  </vantrel-path>",
              f"  <vantrel-logfile path={quoteattr(log_directory)}/>",
              f"  <vantrel-timeout seconds=\"{sweep_seconds}\"/>",
              "</configuration>", ""]
    with open(path, "w") as configuration:
        configuration.write("\n".join(lines))


class RunFolder:
    """A fresh temporary folder for one measured run, removed afterwards."""

    def __init__(self, parent, label):
        self.path = tempfile.mkdtemp(prefix=f"vantrel-bench-{label}-", dir=parent)

    def sub(self, *names):
        """A sub-folder, created on first use."""
        path = os.path.join(self.path, *names)
        os.makedirs(path, exist_ok=True)
        return path

    def file(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class EndpointLog:
    """Reads the endpoint's request log as it grows: {filename: (arrival ns, bytes)}."""

    def __init__(self, path):
        self.path = path
        self.arrivals = {}
        self.requests = 0
        self._offset = 0
        self._partial = b""

    def poll(self):
        """Takes in the lines appended since the last poll; returns the request count."""
        try:
            with open(self.path, "rb") as log:
                log.seek(self._offset)
                data = log.read()
        except FileNotFoundError:
            return self.requests
        self._offset += len(data)
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        for line in lines:
            arrival, size, name = line.decode("utf-8", "replace").split(" ", 2)
            self.requests += 1
            self.arrivals.setdefault(name, (int(arrival), int(size)))
        return self.requests


class Endpoint:
    """The receiving endpoint, started for one run with its own request log."""

    def __init__(self, binary, folder):
        self.log = EndpointLog(folder.file("endpoint.log"))
        self.child = Child([binary, "--log", self.log.path, "--threads", "4"], measured=False,
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        port_line = self.child.process.stdout.readline().strip()
        if not port_line.isdigit():
            self.child.finish(signal.SIGKILL)
            raise BenchError("the endpoint did not report its port")
        self.url = f"http://127.0.0.1:{int(port_line)}/in"

    def stop(self):
        self.child.finish(signal.SIGTERM, timeout=10)
        self.child.process.stdout.close()


def wait_until_forwarded(endpoint_log, paths, timeout):
    """Waits until the endpoint has every file's name and every path is gone.

    Returns the CLOCK_REALTIME ns at which the last path was seen gone (polled every
    few milliseconds)."""
    expected = {os.path.basename(path) for path in paths}
    remaining = list(paths)

    def all_gone():
        nonlocal remaining
        if endpoint_log.poll() < len(expected):
            return False
        if len(expected.difference(endpoint_log.arrivals)) > 0:
            return False
        remaining = [path for path in remaining if os.path.lexists(path)]
        return not remaining

    try:
        wait_until(all_gone, timeout, "the files to be forwarded and deleted", interval=0.003)
    except BenchError as error:
        missing = len(expected.difference(endpoint_log.arrivals))
        raise BenchError(f"{error}: {missing} of {len(expected)} not received, "
                         f"{len(remaining)} still present") from None
    return now_ns()


def wait_until_received(endpoint_log, names, timeout):
    """Waits until the endpoint has a request for every name."""
    expected = set(names)
    wait_until(lambda: endpoint_log.poll() >= 0 and expected.issubset(endpoint_log.arrivals),
               timeout, "the endpoint to receive every file", interval=0.003)
