"""The workloads around start-up and rest: W4 backlog, W5 many directories, W6 idle.
Each run_once() measures the peers once on fresh files and returns
{peer: {figure: value}}; the driver repeats it and takes medians."""

import contextlib
import os
import time

from .peers import NaivePeer, Vantrel, measure_idle, run_bare_loop
from .runs import SETTLE_SECONDS, deadline, measured_run, paths_in, running, start_peer
from .workspace import RunFolder, file_names, wait_until_forwarded, wait_until_received, write_files


class Backlog:
    """W4: files present before start; the time until all are gone."""
    key = "W4"

    def __init__(self, tools, sizes):
        self.tools, self.sizes = tools, sizes

    def run_once(self):
        # inotifywait reports only new events: the naive peer never sees a backlog.
        return {"vantrel": self._vantrel(), "bare": self._bare()}

    def _vantrel(self):
        count = self.sizes.backlog_files
        with measured_run(self.tools, "w4") as (folder, endpoint):
            inbox = folder.sub("in")
            paths = paths_in(inbox, count)
            write_files(paths, self.sizes.file_bytes)
            with running(Vantrel(self.tools.vantrel, folder, [inbox], endpoint.url)) as vantrel:
                end = wait_until_forwarded(endpoint.log, paths, deadline(count))
            return _drain_figures(count, (end - vantrel.started_ns) / 1e9)

    def _bare(self):
        count = self.sizes.backlog_files
        with measured_run(self.tools, "w4") as (folder, endpoint):
            inbox = folder.sub("in")
            write_files(paths_in(inbox, count), self.sizes.file_bytes)
            usage, _ = run_bare_loop(self.tools.bare_loop, endpoint.url, ["--dir", inbox])
            wait_until_received(endpoint.log, file_names(count), 10)
            return _drain_figures(count, usage.wall_seconds)


def _drain_figures(count, seconds):
    return {"drain_s": seconds, "rate": count / seconds}


class ManyDirectories:
    """W5: many watched directories, one file dropped into each after start.

    The directories are made once and shared by every run: removing thousands of
    directories from a disk mounted with online discard takes many seconds."""
    key = "W5"

    def __init__(self, tools, sizes):
        self.tools, self.sizes = tools, sizes
        self.tree = None
        self.directories = []
        self.paths = []

    def setup(self):
        self.tree = RunFolder(self.tools.workdir, "w5-tree")
        self.directories = [self.tree.sub(f"d{index:05d}") for index in range(self.sizes.directories)]
        # The names differ from directory to directory, so the endpoint tells them apart.
        names = file_names(self.sizes.directories, prefix="d")
        self.paths = [os.path.join(directory, name) for directory, name in zip(self.directories, names)]

    def teardown(self):
        if self.tree is not None:
            self.tree.remove()

    def run_once(self):
        count = self.sizes.directories
        return {"vantrel": self._watcher(Vantrel, count), "bare": self._bare(),
                "naive": self._watcher(NaivePeer, min(count, self.sizes.naive_files))}

    def _watcher(self, kind, count):
        """Watches every directory; drops a file into the first count of them."""
        paths = self.paths[:count]
        with measured_run(self.tools, "w5") as (folder, endpoint):
            with running(start_peer(kind, self.tools, folder, self.directories, endpoint.url)) as peer:
                start_up = peer.wait_started()
                first = write_files(paths, self.sizes.file_bytes)
                last = wait_until_forwarded(endpoint.log, paths, deadline(len(paths)))
            return {"startup_s": start_up, "rss_mib": peer.usage.peak_rss_kib / 1024,
                    "rate": len(paths) / ((last - first) / 1e9)}

    def _bare(self):
        with measured_run(self.tools, "w5") as (folder, endpoint):
            write_files(self.paths, self.sizes.file_bytes)
            try:
                listing = folder.file("list.txt")
                with open(listing, "w") as lines:
                    lines.write("\n".join(self.paths) + "\n")
                usage, report = run_bare_loop(self.tools.bare_loop, endpoint.url, ["--list", listing])
                wait_until_received(endpoint.log, [os.path.basename(path) for path in self.paths], 10)
            finally:
                for path in self.paths:
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(path)
            return {"rss_mib": usage.peak_rss_kib / 1024, "rate": len(self.paths) / float(report["elapsed_s"])}


class Idle:
    """W6: one watched directory and nothing to do; CPU time and wake-ups over the idle time.

    The forwarder and the naive peer idle side by side in the same window."""
    key = "W6"

    def __init__(self, tools, sizes):
        self.tools, self.sizes = tools, sizes

    def run_once(self):
        with measured_run(self.tools, "w6") as (folder, endpoint):
            directories = [folder.sub("in-vantrel")], [folder.sub("in-naive")]
            with running(Vantrel(self.tools.vantrel, folder, directories[0], endpoint.url)) as vantrel, \
                    running(NaivePeer(self.tools.naive_peer, directories[1], endpoint.url)) as naive:
                vantrel.wait_started()
                naive.wait_started()
                time.sleep(SETTLE_SECONDS)
                measured = measure_idle([vantrel.child, naive.child], self.sizes.idle_seconds)
        return {peer: {"cpu_s": cpu, "wakeups": switches}
                for peer, (cpu, switches) in zip(("vantrel", "naive"), measured)}
