"""The three programs compared on every workload: the forwarder, the bare loop and the
naive peer (plus `curl -T` for the large file)."""

import os
import signal
import subprocess
import time

from .processes import BenchError, Child, OutputWatcher, activity, descendant_named, now_ns
from .workspace import vantrel_configuration

SWEEP_LINE = "Scanning all directories for sneaky files."
WATCHES_LINE = "Watches established."
HOUR_IN_SECONDS = 3600


class Vantrel:
    """The forwarder in console mode (-debug) on a generated configuration."""

    def __init__(self, binary, folder, directories, url):
        configuration = folder.file("vantrel.xml")
        vantrel_configuration(configuration, directories, url, folder.sub("logs"), HOUR_IN_SECONDS)
        self.error_path = folder.file("vantrel.stderr")
        with open(self.error_path, "wb") as errors:
            self.started_ns = now_ns()
            self.child = Child([binary, "-debug", "-config", configuration], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=errors)
        self.output = OutputWatcher(self.child.process.stdout, SWEEP_LINE)

    def wait_started(self, timeout=120):
        """Waits for the first sweep line; returns the start-up time in seconds."""
        try:
            seen = self.output.wait_for_marker(self.child, timeout)
        except BenchError as error:
            raise BenchError(f"{error}; stderr: {self._errors()}") from None
        return (seen - self.started_ns) / 1e9

    def stop(self):
        """Ctrl+C, as a console user stops it; returns its Usage."""
        usage = self.child.finish(signal.SIGINT, timeout=30)
        self.output.join()
        return usage

    def _errors(self):
        with open(self.error_path, "rb") as errors:
            return errors.read()[-2000:].decode("utf-8", "replace").strip() or "(empty)"


class NaivePeer:
    """inotifywait piped into a shell loop of curl and rm."""

    def __init__(self, script, directories, url):
        self.started_ns = now_ns()
        self.child = Child(["bash", script, url, *directories], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.output = OutputWatcher(self.child.process.stderr, WATCHES_LINE)

    def wait_started(self, timeout=120):
        """Waits until inotifywait's watches are in place; returns the seconds it took."""
        return (self.output.wait_for_marker(self.child, timeout) - self.started_ns) / 1e9

    def stop(self):
        """Ends inotifywait, so the loop drains and the shell exits; returns its Usage.

        The shell reaps its curl, rm and inotifywait children, so the usage covers them:
        CPU summed, peak RSS of the largest single process."""
        watcher = descendant_named(self.child.pid, "inotifywait")
        if watcher is not None:
            os.kill(watcher, signal.SIGTERM)
        usage = self.child.finish(timeout=30)
        self.output.join()
        return usage


def run_bare_loop(binary, url, source_arguments, stdin_feed=None, timeout=3600):
    """Runs the bare loop to its end; returns (Usage, its own report as a dict).

    stdin_feed, when given, is called with a function that sends one path to the loop's
    standard input; the input is closed when it returns."""
    child = Child([binary, "--url", url, *source_arguments],
                  stdin=subprocess.PIPE if stdin_feed else subprocess.DEVNULL,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if stdin_feed is not None:
        def send(path):
            child.process.stdin.write(path.encode() + b"\n")
            child.process.stdin.flush()
        stdin_feed(send)
        child.process.stdin.close()
    report_text = child.process.stdout.read().decode()
    errors = child.process.stderr.read().decode()
    usage = child.finish(timeout=timeout)
    child.process.stdout.close()
    child.process.stderr.close()
    report = dict(field.split("=", 1) for field in report_text.split())
    if child.process.returncode != 0 or int(report.get("failures", "1")) != 0:
        raise BenchError(f"bare loop failed: {report_text.strip()} {errors.strip()}")
    return usage, report


def run_curl_upload(path, url, timeout=3600):
    """`curl -T path` to url (a PUT streamed from disk); returns its Usage."""
    name = os.path.basename(path)
    child = Child(["curl", "-s", "-f", "-o", "/dev/null", "-T", path, f"{url}?filename={name}"],
                  stdin=subprocess.DEVNULL)
    usage = child.finish(timeout=timeout)
    if child.process.returncode != 0:
        raise BenchError(f"curl -T failed with status {child.process.returncode}")
    return usage


def measure_idle(children, seconds):
    """CPU seconds and context switches of each running child over `seconds` of idling."""
    before = [activity(child.pid) for child in children]
    time.sleep(seconds)
    after = [activity(child.pid) for child in children]
    for child in children:
        if not child.running():
            raise BenchError(f"{child.argv[0]} ended while idle")
    return [(end.cpu_seconds - start.cpu_seconds, end.context_switches - start.context_switches)
            for start, end in zip(before, after)]

