"""The two real processes of a scenario: the faulty endpoint and vantrel itself."""

import os
import select
import signal
import subprocess
import time


class SoakError(Exception):
    """A scenario could not be run as planned (a process would not start, a tool is missing)."""


class Endpoint:
    """The faulty endpoint (vantrel_faulty_endpoint) on 127.0.0.1, recording every outcome
    into its record file. It can be stopped and started again on the same port."""

    def __init__(self, program, record_path, seed=1, **faults):
        self.program = program
        self.record_path = record_path
        self.seed = seed
        self.faults = faults
        self.port = 0
        self.process = None

    def start(self):
        arguments = [self.program, "--record", self.record_path, "--port", str(self.port),
                     "--seed", str(self.seed)]
        for name, value in self.faults.items():
            arguments += ["--" + name.replace("_", "-"), str(value)]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("listening "):
            self.stop()
            raise SoakError("the endpoint did not start: %r" % line)
        self.port = int(line.split()[1])
        return self

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        if self.process:
            self.process.stdout.close()
        self.process = None

    def url(self, path="/in"):
        return "http://127.0.0.1:%d%s" % (self.port, path)


class Vantrel:
    """The real forwarder, run as `vantrel -debug -config FILE` with its console streams
    appended to files. Exits that the scenario did not cause are remembered as faults."""

    def __init__(self, program, config_path, output_dir, environment=None, wrapper=None):
        self.program = program
        self.config_path = config_path
        self.output_path = os.path.join(output_dir, "vantrel.out")
        self.error_path = os.path.join(output_dir, "vantrel.err")
        self.environment = dict(os.environ)
        self.environment.update(environment or {})
        self.wrapper = wrapper or []
        self.process = None
        self.output_start = 0
        self.starts = 0
        self.unexpected_exits = []

    def start(self):
        self.check_alive()
        self.output_start = os.path.getsize(self.output_path) if os.path.exists(self.output_path) else 0
        with open(self.output_path, "ab") as out, open(self.error_path, "ab") as err:
            self.process = subprocess.Popen(
                self.wrapper + [self.program, "-debug", "-config", self.config_path],
                stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=self.environment,
                start_new_session=True)
        self.starts += 1
        return self

    def check_alive(self):
        """Notes an exit the scenario did not ask for (a crash, an early return)."""
        if self.process and self.process.poll() is not None:
            self.unexpected_exits.append(self.process.returncode)
            self.process = None

    def kill(self):
        """kill -9, at whatever moment the process is in."""
        self.check_alive()
        if self.process:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(10)
            self.process = None

    def stop(self, deadline=30):
        """Ctrl+C, as at the console. Returns None when it ended within the deadline with
        status 0, else what went wrong."""
        self.check_alive()
        if not self.process:
            return None
        # Ctrl+C is only handled once the console handler is in place, before the first sweep.
        wait_until(self.running_loop, 10)
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(deadline)
            problem = None if status == 0 else "vantrel ended with status %d after Ctrl+C" % status
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
            problem = "vantrel did not end within %d s of Ctrl+C" % deadline
        self.process = None
        return problem

    def running_loop(self):
        """Whether the process started last has begun its first sweep."""
        with open(self.output_path, "rb") as out:
            out.seek(self.output_start)
            return b"Scanning all directories for sneaky files." in out.read()

    def errors(self):
        """The standard error text so far (for messages when a scenario fails)."""
        try:
            with open(self.error_path, "rb") as err:
                return err.read().decode("utf-8", "replace")
        except OSError:
            return ""


def wait_until(condition, deadline, period=0.25, on_tick=None):
    """Polls condition until it holds or deadline seconds pass; returns whether it held."""
    until = time.monotonic() + deadline
    while True:
        if on_tick:
            on_tick()
        if condition():
            return True
        if time.monotonic() > until:
            return False
        time.sleep(period)
