"""Files the scenarios write into the inbox, with the checksum of what was written,
and the configuration file vantrel reads."""

import hashlib
import os
import random
import threading
import time
from xml.sax.saxutils import quoteattr

# Name shapes that exercise the query encoding under load: blanks, '%', '+', '-', '.',
# and a byte above 0x7F that is not valid UTF-8.
NAME_SHAPES = [b"f%06d.xml", b"f %06d report.xml", b"f%%%06d+x.dat", b"f\xe9%06d.txt",
               b"f-%06d~.xml"]


class WrittenFile:
    """One file a scenario wrote: its name bytes and the SHA-256 of its final content."""

    __slots__ = ("name", "digest", "size")

    def __init__(self, name, content):
        self.name = name
        self.digest = hashlib.sha256(content).hexdigest()
        self.size = len(content)


class FileBook:
    """Writes files into the inbox and keeps what each should arrive as. Thread-safe."""

    def __init__(self, inbox, seed, min_size=0, max_size=4096):
        self.inbox = os.fsencode(inbox)
        self.random = random.Random(seed)
        self.min_size = min_size
        self.max_size = max_size
        self.files = {}
        self.lock = threading.Lock()
        self.count = 0

    def _next(self, name=None):
        with self.lock:
            index = self.count
            self.count += 1
            if name is None:
                name = NAME_SHAPES[index % len(NAME_SHAPES)] % index
            size = self.random.randint(self.min_size, self.max_size)
            content = b"soak file %d\n" % index + self.random.randbytes(size)
            return name, content

    def _remember(self, name, content):
        with self.lock:
            self.files[name] = WrittenFile(name, content)

    def write(self, name=None):
        """Writes one file straight into the inbox with one write, as most writers do."""
        name, content = self._next(name)
        self._remember(name, content)
        descriptor = os.open(os.path.join(self.inbox, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        try:
            os.write(descriptor, content)
        finally:
            os.close(descriptor)
        return name

    def write_slowly(self, chunks, duration):
        """Writes one file into the inbox in chunks spread over duration seconds, holding it
        open all the while; it is complete only when it is closed."""
        name, content = self._next()
        self._remember(name, content)
        step = max(1, len(content) // chunks + 1)
        descriptor = os.open(os.path.join(self.inbox, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        try:
            for start in range(0, len(content), step):
                os.write(descriptor, content[start:start + step])
                time.sleep(duration / chunks)
        finally:
            os.close(descriptor)
        return name

    def known(self):
        with self.lock:
            return dict(self.files)


def inbox_names(inbox):
    """The names now in the inbox, as bytes."""
    return set(os.listdir(os.fsencode(inbox)))


def write_configuration(path, inbox, urls, log_directory, sweep_seconds):
    """A configuration watching one inbox, posting to every url (the first on the directory
    element, the others as submit children), logging into log_directory."""
    submits = "".join("\n      <submit url=%s/>" % quoteattr(url) for url in urls[1:])
    text = """<?xml version="1.0"?>
<configuration>
  <vantrel-path>
    <directory path=%s url=%s>%s
    </directory>
  </vantrel-path>
  <vantrel-logfile path=%s/>
  <vantrel-timeout seconds="%d"/>
</configuration>
""" % (quoteattr(inbox), quoteattr(urls[0]), submits, quoteattr(log_directory), sweep_seconds)
    with open(path, "w") as config:
        config.write(text)
