"""inotify through ctypes: a watch that notes when each name disappears from the inbox
(so a deletion can be compared with the moments the targets accepted the file), and a
probe that shows whether the kernel's queue overflowed for a reader that did not read."""

import ctypes
import os
import select
import struct
import threading
import time

IN_CLOSE_WRITE = 0x8
IN_MOVED_FROM = 0x40
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_Q_OVERFLOW = 0x4000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
EVENT_HEADER = struct.Struct("iIII")


def _open(inbox, mask):
    libc = ctypes.CDLL(None, use_errno=True)
    descriptor = libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
    if descriptor < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    if libc.inotify_add_watch(descriptor, os.fsencode(inbox), mask) < 0:
        os.close(descriptor)
        raise OSError(ctypes.get_errno(), "inotify_add_watch")
    return descriptor


def _events(data):
    """(mask, name) of every event in what one read returned."""
    offset = 0
    while offset + EVENT_HEADER.size <= len(data):
        _, mask, _, length = EVENT_HEADER.unpack_from(data, offset)
        start = offset + EVENT_HEADER.size
        yield mask, data[start:start + length].rstrip(b"\0")
        offset = start + length


class OverflowProbe:
    """An inotify instance with the forwarder's interest in new files that is not read
    while a burst is written: afterwards it tells whether the kernel's queue overflowed,
    as it does for a forwarder held in one exchange during the burst."""

    def __init__(self, inbox):
        self.descriptor = _open(inbox, IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM)

    def overflowed(self):
        seen = False
        try:
            while True:
                data = os.read(self.descriptor, 1 << 20)
                seen = seen or any(mask & IN_Q_OVERFLOW for mask, _ in _events(data))
        except BlockingIOError:
            pass
        os.close(self.descriptor)
        return seen


class DeletionWatch:
    """Records (monotonic time, name) for every file deleted from or moved out of the
    inbox. The time is when the event was read, never earlier than the deletion itself."""

    def __init__(self, inbox):
        self.descriptor = _open(inbox, IN_DELETE | IN_MOVED_FROM)
        self.deleted = {}
        self.overflowed = False
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            ready, _, _ = select.select([self.descriptor], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.descriptor, 1 << 20)
            except BlockingIOError:
                continue
            now = time.monotonic()
            with self.lock:
                for mask, name in _events(data):
                    if mask & IN_Q_OVERFLOW:
                        self.overflowed = True
                    elif name:
                        self.deleted.setdefault(name, now)

    def first_deletions(self):
        """{name: monotonic time of its first deletion seen}."""
        with self.lock:
            return dict(self.deleted)

    def close(self):
        self.running = False
        self.thread.join()
        os.close(self.descriptor)
