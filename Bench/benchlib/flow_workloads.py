"""The workloads of files on the move: W1 throughput, W2 latency, W3 one large file.
Each run_once() measures every peer once on fresh files and returns
{peer: {figure: value}}; the driver repeats it and takes medians."""

import os
import time

from .peers import NaivePeer, Vantrel, run_bare_loop, run_curl_upload
from .processes import BenchError, now_ns
from .runs import SETTLE_SECONDS, deadline, measured_run, paths_in, running, start_peer
from .workspace import (RunFolder, file_names, wait_until_forwarded, wait_until_received, write_files,
                        write_large_file, write_paced)


class Throughput:
    """W1: files written as fast as one writer can into one watched directory."""
    key = "W1"

    def __init__(self, tools, sizes):
        self.tools, self.sizes = tools, sizes

    def run_once(self):
        return {"vantrel": self._watcher(Vantrel, self.sizes.files),
                "bare": self._bare(),
                "naive": self._watcher(NaivePeer, min(self.sizes.files, self.sizes.naive_files))}

    def _watcher(self, kind, count):
        with measured_run(self.tools, "w1") as (folder, endpoint):
            inbox = folder.sub("in")
            paths = paths_in(inbox, count)
            with running(start_peer(kind, self.tools, folder, [inbox], endpoint.url)) as peer:
                peer.wait_started()
                first = write_files(paths, self.sizes.file_bytes)
                last = wait_until_forwarded(endpoint.log, paths, deadline(count))
        return _throughput_figures(count, (last - first) / 1e9, peer.usage)

    def _bare(self):
        count = self.sizes.files
        with measured_run(self.tools, "w1") as (folder, endpoint):
            inbox = folder.sub("in")
            write_files(paths_in(inbox, count), self.sizes.file_bytes)
            usage, report = run_bare_loop(self.tools.bare_loop, endpoint.url, ["--dir", inbox])
            wait_until_received(endpoint.log, file_names(count), 10)
        return _throughput_figures(count, float(report["elapsed_s"]), usage)


def _throughput_figures(count, seconds, usage):
    return {"rate": count / seconds,
            "cpu_per_1000": usage.cpu_seconds / count * 1000,
            "rss_mib": usage.peak_rss_kib / 1024}


class Latency:
    """W2: one file every interval; from the writer's close() to the endpoint's last byte."""
    key = "W2"

    def __init__(self, tools, sizes):
        self.tools, self.sizes = tools, sizes

    def run_once(self):
        count = self.sizes.latency_files
        return {"vantrel": self._watcher(Vantrel, count), "bare": self._bare(),
                "naive": self._watcher(NaivePeer, min(count, self.sizes.naive_files))}

    def _write(self, inbox, count, after_close=None):
        paths = paths_in(inbox, count)
        return paths, write_paced(paths, self.sizes.file_bytes, self.sizes.latency_interval, after_close)

    def _watcher(self, kind, count):
        with measured_run(self.tools, "w2") as (folder, endpoint):
            inbox = folder.sub("in")
            with running(start_peer(kind, self.tools, folder, [inbox], endpoint.url)) as peer:
                peer.wait_started()
                time.sleep(SETTLE_SECONDS)
                paths, closed = self._write(inbox, count)
                wait_until_forwarded(endpoint.log, paths, deadline(len(paths)))
            return _latency_figures(closed, endpoint.log.arrivals)

    def _bare(self):
        with measured_run(self.tools, "w2") as (folder, endpoint):
            inbox = folder.sub("in")
            closed = {}

            def feed(send):
                closed.update(self._write(inbox, self.sizes.latency_files, send)[1])

            run_bare_loop(self.tools.bare_loop, endpoint.url, ["--stdin"], stdin_feed=feed)
            wait_until_received(endpoint.log, closed, 10)
            return _latency_figures(closed, endpoint.log.arrivals)


def _latency_figures(closed, arrivals):
    latencies = sorted((arrivals[name][0] - closed_ns) / 1e6 for name, closed_ns in closed.items())
    return {"p50_ms": _percentile(latencies, 50), "p99_ms": _percentile(latencies, 99),
            "max_ms": latencies[-1]}


def _percentile(ordered, percent):
    """Nearest-rank percentile of an ascending list."""
    rank = max(1, -(-len(ordered) * percent // 100))
    return ordered[int(rank) - 1]


class LargeFile:
    """W3: one large file; vantrel's MB/s and peak RSS against the bare loop and curl -T."""
    key = "W3"

    def __init__(self, tools, sizes):
        self.tools, self.sizes = tools, sizes
        self.stage = None
        self.source = None

    def setup(self):
        self.stage = RunFolder(self.tools.workdir, "w3-source")
        self.source = self.stage.file("large.dat")
        write_large_file(self.source, self.sizes.large_bytes)

    def teardown(self):
        if self.stage is not None:
            self.stage.remove()

    def run_once(self):
        return {"vantrel": self._vantrel(), "bare": self._bare(), "naive": self._curl_upload()}

    def _figures(self, seconds, usage, endpoint):
        endpoint.log.poll()
        received = endpoint.log.arrivals.get("large.dat", (0, 0))[1]
        if received != self.sizes.large_bytes:
            raise BenchError(f"the endpoint received {received} of {self.sizes.large_bytes} bytes")
        return {"mb_per_s": self.sizes.large_bytes / 1e6 / seconds, "rss_mib": usage.peak_rss_kib / 1024}

    def _vantrel(self):
        with measured_run(self.tools, "w3") as (folder, endpoint):
            inbox = folder.sub("in")
            # A second name for the same data, moved in whole: the forwarder deletes only it.
            linked = os.path.join(folder.sub("stage"), "large.dat")
            os.link(self.source, linked)
            target = os.path.join(inbox, "large.dat")
            with running(Vantrel(self.tools.vantrel, folder, [inbox], endpoint.url)) as vantrel:
                vantrel.wait_started()
                time.sleep(SETTLE_SECONDS)
                start = now_ns()
                os.rename(linked, target)
                end = wait_until_forwarded(endpoint.log, [target], 600)
            return self._figures((end - start) / 1e9, vantrel.usage, endpoint)

    def _bare(self):
        with measured_run(self.tools, "w3") as (folder, endpoint):
            listing = folder.file("list.txt")
            with open(listing, "w") as paths:
                paths.write(self.source + "\n")
            usage, report = run_bare_loop(self.tools.bare_loop, endpoint.url, ["--list", listing])
            return self._figures(float(report["elapsed_s"]), usage, endpoint)

    def _curl_upload(self):
        with measured_run(self.tools, "w3") as (folder, endpoint):
            usage = run_curl_upload(self.source, endpoint.url)
            return self._figures(usage.wall_seconds, usage, endpoint)
