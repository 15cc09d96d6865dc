"""A container's log as a kubelet keeps and serves it: one model for the simulated cluster and
for the real test cluster's node agent.

The container runtime writes each line the container writes as an entry with its time stamp
(all lines of one write here share one stamp, as lines read in one go may). The kubelet rotates
the log file once it has grown to a size (containerLogMaxSize): the entries go on in a new file,
and a read of the log endpoint starts at the beginning of the file current when it is asked for,
the rotated files are not read again. A followed read goes on into the files after it.

With `timestamps`, the kubelet begins each line with the stamp of its first entry in RFC 3339
with nanoseconds (Go's RFC3339Nano: trailing zeros of the fraction dropped) and a space. With
`sinceTime`, entries stamped before it are left out; the API server passes sinceTime on to the
kubelet in whole seconds (its fraction is lost on the way), as some versions do."""

import calendar
import re
import time


def rfc3339nano(ns):
    seconds, fraction = divmod(ns, 10 ** 9)
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
    if fraction:
        text += ("." + "%09d" % fraction).rstrip("0")
    return text + "Z"


_RFC3339 = re.compile(r"^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$")


def parse_since(text):
    """The nanoseconds of a sinceTime as the kubelet gets it (whole seconds); ValueError for a
    text that is not RFC 3339."""
    m = _RFC3339.match(text or "")
    if not m:
        raise ValueError("invalid sinceTime %r" % text)
    seconds = calendar.timegm(tuple(int(m.group(i)) for i in range(1, 7)) + (0, 0, 0))
    zone = m.group(8)
    if zone not in ("Z", "z"):
        offset = int(zone[1:3]) * 3600 + int(zone[4:6]) * 60
        seconds -= offset if zone[0] == "+" else -offset
    return seconds * 10 ** 9


class ContainerLog:
    def __init__(self, max_bytes=0):
        self.pieces = []            # (stamp in ns, text) of each write, in order
        self.file_starts = [0]      # the index of the first piece of each log file
        self.file_bytes = 0
        self.max_bytes = int(max_bytes or 0)

    def append(self, text):
        stamp = time.time_ns()
        if self.pieces and stamp < self.pieces[-1][0]:
            stamp = self.pieces[-1][0]
        self.pieces.append((stamp, text))
        self.file_bytes += len(text.encode())
        if self.max_bytes and self.file_bytes >= self.max_bytes:
            self.rotate()

    def rotate(self):
        """Starts a new log file after what has been written."""
        if self.file_starts[-1] != len(self.pieces):
            self.file_starts.append(len(self.pieces))
        self.file_bytes = 0


class LogRead:
    """One read of the log endpoint: from the start of the file current now."""

    def __init__(self, log, query):
        self.log = log
        self.index = log.file_starts[-1]
        self.timestamps = query.get("timestamps") in ("true", "1")
        self.since = parse_since(query["sinceTime"]) if query.get("sinceTime") else None
        self.new_line = True

    def pending(self):
        return self.index < len(self.log.pieces)

    def next(self):
        """The text of the next piece as the read shows it ("" when all of it is left out)."""
        stamp, text = self.log.pieces[self.index]
        self.index += 1
        out = []
        for line in text.splitlines(True):
            prefix = self.new_line
            self.new_line = line.endswith("\n")
            if self.since is not None and stamp < self.since:
                continue
            out.append((rfc3339nano(stamp) + " " if self.timestamps and prefix else "") + line)
        return "".join(out)

    def rest(self):
        """What is left now, at once."""
        out = []
        while self.pending():
            out.append(self.next())
        return "".join(out)
