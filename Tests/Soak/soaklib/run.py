"""One scenario's run: a fresh work directory with an inbox and a log directory, the
endpoints, vantrel, the files written and the deletions seen; at the end, the figures."""

import os
import shutil
import tempfile
import time

from . import figures, files, inotify, processes


class ScenarioRun:
    """Sets up one scenario and judges it. A scenario fails when a figure that must be 0
    is not, when a file every target accepted is still in the inbox at the end, when a
    file was never delivered, or when vantrel exited without being asked to."""

    def __init__(self, suite, number, title, sweep_seconds, endpoint_faults, http_timeout=5,
                 min_size=0, max_size=4096, wrapper=None):
        self.suite = suite
        suite.current = self
        self.number = number
        self.title = title
        self.workdir = tempfile.mkdtemp(prefix="vantrel-soak-%d-" % number)
        self.inbox = os.path.join(self.workdir, "inbox")
        self.logs = os.path.join(self.workdir, "logs")
        os.mkdir(self.inbox)
        os.mkdir(self.logs)
        self.problems = []
        self.notes = []
        self.started = time.monotonic()
        self.endpoints = []
        self.records = []
        for index, faults in enumerate(endpoint_faults):
            record_path = os.path.join(self.workdir, "endpoint%d.records" % index)
            self.endpoints.append(processes.Endpoint(suite.endpoint, record_path,
                                                     seed=suite.seed + 10 * number + index,
                                                     **faults).start())
            self.records.append(figures.Records(record_path))
        config_path = os.path.join(self.workdir, "vantrel.xml")
        files.write_configuration(config_path, self.inbox, [e.url() for e in self.endpoints],
                                  self.logs, sweep_seconds)
        self.vantrel = processes.Vantrel(suite.binary, config_path, self.workdir,
                                         {"VANTREL_HTTP_TIMEOUT": str(http_timeout)}, wrapper)
        self.book = files.FileBook(self.inbox, suite.seed + number, min_size, max_size)
        self.watch = inotify.DeletionWatch(self.inbox)

    def keep_running(self):
        """Restarts vantrel if it exited on its own, noting it as a fault."""
        if self.vantrel.process and self.vantrel.process.poll() is not None:
            self.vantrel.check_alive()
            self.vantrel.start()

    def settled(self):
        """No file written so far is still in the inbox: each was delivered and deleted, or
        (a fault the figures will show) lost; either way nothing about it can change now."""
        present = files.inbox_names(self.inbox)
        return not any(name in present for name in self.book.known())

    def wait_settled(self, deadline):
        settled = processes.wait_until(self.settled, deadline, 0.5, self.keep_running)
        if not settled:
            self.problems.append("files were still in the inbox after %d s" % deadline)
        for records in self.records:
            records.refresh()
        return settled

    def note(self, text):
        self.notes.append(text)

    def finish(self, stop_deadline=30):
        """Stops everything, prints the figures and returns whether the scenario passed."""
        problem = self.vantrel.stop(stop_deadline)
        if problem:
            self.problems.append(problem)
        for code in self.vantrel.unexpected_exits:
            self.problems.append("vantrel exited on its own with status %s" % code)
        for endpoint in self.endpoints:
            endpoint.stop()
        time.sleep(0.3)
        self.watch.close()
        for records in self.records:
            records.refresh()
        present = files.inbox_names(self.inbox)
        counts, remaining, undelivered = figures.tally(
            self.book.known(), self.records, present, self.watch.first_deletions(),
            self.watch.overflowed)
        for name in ("lost", "corrupted", "deleted_unaccepted"):
            if counts[name]:
                self.problems.append("%s=%d" % (name, counts[name]))
        if remaining:
            self.problems.append("%d files accepted by every target are still in the inbox"
                                 % remaining)
        if undelivered:
            self.problems.append("%d files were never delivered to every target" % undelivered)
        outcomes = ", ".join(
            "endpoint %d: %s" % (index, " ".join("%s=%d" % item for item in sorted(r.outcomes.items())))
            for index, r in enumerate(self.records))
        self.note("outcomes (A accepted, F 500, R reset, S/H stalled, E broken) %s" % outcomes)
        self.note("vantrel started %d times; %.0f s" % (self.vantrel.starts,
                                                         time.monotonic() - self.started))
        for text in self.notes:
            print("    " + text)
        print("[%d %s] %s" % (self.number, self.title, figures.figure_line(counts)), flush=True)
        passed = not self.problems
        if passed and not self.suite.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        else:
            for problem in self.problems:
                print("    FAILED: " + problem)
            errors = self.vantrel.errors().strip().splitlines()
            for line in errors[-5:]:
                print("    vantrel stderr: " + line)
            print("    kept for inspection: " + self.workdir, flush=True)
        return passed, counts

    def abandon(self):
        """Cleans up after a scenario that could not run to its end."""
        self.vantrel.stop(5)
        for endpoint in self.endpoints:
            endpoint.stop()
        self.watch.close()
