"""Reads what the endpoints recorded and turns it, with the files written, the inbox as
it is and the deletions seen, into the figures every scenario ends with."""

import collections


class Records:
    """The outcomes one endpoint recorded, read incrementally from its record file
    (line layout in Tests/Soak/DeliveryRecord.h)."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.accepted = collections.defaultdict(list)  # name -> [(seconds, digest)]
        self.outcomes = collections.Counter()
        self.held_ms = []  # how long each stalled exchange was held
        self.noncanonical = 0

    def refresh(self):
        try:
            with open(self.path, "rb") as records:
                records.seek(self.offset)
                data = records.read()
        except FileNotFoundError:
            return self
        complete = data.rfind(b"\n") + 1
        self.offset += complete
        for line in data[:complete].splitlines():
            moment, outcome, _, digest, name, canonical, held = line.decode().split(" ")
            name = b"" if name == "." else (None if name == "-" else bytes.fromhex(name))
            self.outcomes[outcome] += 1
            if outcome in ("S", "H"):
                self.held_ms.append(int(held))
            if outcome == "A":
                self.accepted[name].append((int(moment) / 1e9, digest))
                if canonical != "1":
                    self.noncanonical += 1
        return self


def accepted_before(written, targets, moment):
    """Whether every target had accepted the file, with the right checksum, by moment."""
    return all(any(digest == written.digest and when <= moment
                   for when, digest in records.accepted.get(written.name, ()))
               for records in targets)


def tally(files, targets, present, deletions, watch_overflowed):
    """The figures of one scenario.

    files: {name: WrittenFile}; targets: [Records]; present: names now in the inbox;
    deletions: {name: moment of its first deletion seen}."""
    figures = collections.OrderedDict(
        files=len(files), delivered=0, duplicates=0, lost=0, corrupted=0, deleted_unaccepted=0)
    remaining = undelivered = 0
    for written in files.values():
        correct_counts = []
        mangled = False
        for records in targets:
            bodies = records.accepted.get(written.name, ())
            correct = sum(1 for _, digest in bodies if digest == written.digest)
            mangled = mangled or correct < len(bodies)
            correct_counts.append(correct)
        delivered = all(count > 0 for count in correct_counts)
        if delivered:
            figures["delivered"] += 1
            figures["duplicates"] += sum(count - 1 for count in correct_counts)
        if mangled:
            figures["corrupted"] += 1
        if written.name in present:
            remaining += delivered
            undelivered += not delivered
        elif not delivered:
            figures["lost"] += 1
        moment = deletions.get(written.name)
        if moment is not None:
            if not accepted_before(written, targets, moment):
                figures["deleted_unaccepted"] += 1
        elif watch_overflowed and written.name not in present and not delivered:
            figures["deleted_unaccepted"] += 1
    # Bodies accepted under a name never written, or with a name sent in another encoding.
    for records in targets:
        figures["corrupted"] += sum(len(bodies) for name, bodies in records.accepted.items()
                                    if name not in files)
        figures["corrupted"] += records.noncanonical
    return figures, remaining, undelivered


def figure_line(figures):
    return " ".join("%s=%d" % item for item in figures.items())
