"""What every workload shares: the tools, the sizes, and one measured run's folder,
endpoint and peer."""

import contextlib
import os
from dataclasses import dataclass

from .peers import NaivePeer, Vantrel
from .workspace import Endpoint, RunFolder, file_names

MIB = 1024 * 1024
SETTLE_SECONDS = 0.2


@dataclass
class Tools:
    """The programs under test and the folder that holds the runs."""
    vantrel: str
    endpoint: str
    bare_loop: str
    measure: str
    naive_peer: str
    workdir: str


@dataclass
class Sizes:
    """How big each workload is; --smoke shrinks them."""
    files: int = 20000
    naive_files: int = 200  # at most this many files per naive-peer run: it forks curl per file
    file_bytes: int = 1024
    latency_files: int = 1000
    latency_interval: float = 0.020
    large_bytes: int = 4 * 1024 * MIB
    backlog_files: int = 20000
    directories: int = 10000
    idle_seconds: float = 60.0
    runs: int = 3


def deadline(count):
    """A generous limit for forwarding count files, so a stuck run fails instead of hanging."""
    return 120 + count * 0.1


@contextlib.contextmanager
def measured_run(tools, label):
    """A fresh folder and endpoint for one measurement; both are removed afterwards."""
    folder = RunFolder(tools.workdir, label)
    endpoint = None
    try:
        endpoint = Endpoint(tools.endpoint, folder)
        yield folder, endpoint
    finally:
        if endpoint is not None:
            endpoint.stop()
        folder.remove()


@contextlib.contextmanager
def running(peer):
    """Yields the started peer and stops it on the way out; its Usage lands in peer.usage."""
    try:
        yield peer
    finally:
        peer.usage = peer.stop()


def paths_in(directory, count, prefix="f"):
    """count file paths in directory, in writing order."""
    return [os.path.join(directory, name) for name in file_names(count, prefix)]


def start_peer(kind, tools, folder, directories, url):
    """Starts the forwarder or the naive peer on directories."""
    if kind is Vantrel:
        return Vantrel(tools.vantrel, folder, directories, url)
    return NaivePeer(tools.naive_peer, directories, url)
