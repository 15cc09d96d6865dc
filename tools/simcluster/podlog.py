"""A container's log as a container runtime keeps it and a kubelet serves it: one model for the
simulated cluster and for the real test cluster's node agent.

The runtime keeps the log as entries in the CRI form `<stamp> <stream> <P|F> <text>`: a line the
container writes is one full entry (F); a line longer than the split size (16 KiB) is cut into
partial entries (P) of that many bytes, the cut falling anywhere, also inside a character; what a
write leaves after its last line feed is a partial entry of its own, as a runtime does that logs
whatever it has read. Each entry is stamped when the runtime took it, by a clock that ticks in
`tick` nanoseconds (1 on Linux, 100 on Windows: every stamp is a multiple of it, and entries taken
within one tick share a stamp), in the runtime's time zone (`zone`: "Z", or the offset of a
runtime that runs in local time, such as "+01:00"; `runtime_stamp` writes the stamp as the
runtime does in its log file). A stream's stamps never go back, but stdout and stderr are stamped
on their own, so that an entry can be stamped a little before the entry written just before it
(`back_ns`).

The kubelet rotates the log file once it has grown to a size (containerLogMaxSize): the entries
go on in a new file, and a read of the log endpoint starts at the beginning of the file current
when it is asked for, the rotated files are not read again. As a node does it ("reopen", the
default), the kubelet renames the file aside and the runtime opens the new file at the path a few
milliseconds later (CRI ReopenContainerLog): a followed read takes the rename for a new file, looks
at the path at once, finds nothing there yet and goes back to the renamed file, which it reads to
its end and then never leaves: it stays open and silent while the container writes on into the new
file, and ends when the container ends (ReadLogs of the kubelet, 1.20 to 1.27 and later). With
"exchange" the new file takes the path in the same step, and a followed read goes on into the
files after it. A read with tailLines begins that many entries before the current file's end (the
kubelet counts the lines of the runtime's file, one an entry). A kubelet before 1.26 that follows the log takes a change of the file's
attributes (a chmod, a new modification time: fsnotify's Chmod) for a new file at the path, as a
rename: once it has read all there is, it opens the path again and serves the file current then
from its beginning, sinceTime applied again, and goes on.

With `timestamps`, the kubelet begins an entry with its stamp and a space. It parses the
runtime's stamp and writes it again in its own form, Go's layout
"2006-01-02T15:04:05.000000000Z07:00" (RFC3339NanoFixed of pkg/kubelet/types): always nine
digits of fraction, trailing zeros kept, in the zone the runtime wrote ("Z" for an offset of
zero). A kubelet before 1.26 stamps every entry ("entries"), a later one only an entry that
begins a line ("lines": the read's first entry, the first one served by `tailLines` too, and
one whose entry before it in the same read, left out or not, ended a line). With `sinceTime`, each entry stamped before it is left out,
whatever its place; the API server passes sinceTime on to the kubelet in whole seconds (its
fraction is lost on the way), as some versions do. With `limitBytes`, the read sends that many bytes
at most, counted from the beginning of what it sends (after tailLines and sinceTime, stamps
included), cuts the entry that reaches the limit there, inside a line or a character, and ends,
followed or not (the kubelet's logWriter)."""

import calendar
import collections
import re
import time
import weakref

# The runtime's longest entry (containerd's max_container_log_line_size, CRI-O's alike).
SPLIT_BYTES = 16384

# How the kubelet stamps a log read with timestamps: a kubelet before 1.26 every entry, a later
# one the entries that begin lines.
STAMP_RULES = ("lines", "entries")

# How the log file is rotated: the kubelet's rename, then the runtime's reopen a moment later, as on
# a node; or the new file taking the path in the same step.
ROTATIONS = ("reopen", "exchange")

Entry = collections.namedtuple("Entry", "stamp stream partial text")


_ZONE = re.compile(r"^([+-])(\d{2}):(\d{2})$")


def zone_offset(zone):
    """The seconds east of UTC of a runtime's zone: "Z" (or None) or "+HH:MM" / "-HH:MM";
    ValueError for anything else."""
    if zone in (None, "Z"):
        return 0
    m = _ZONE.match(str(zone))
    if not m or int(m.group(2)) > 23 or int(m.group(3)) > 59:
        raise ValueError("invalid logZone %r: \"Z\" or an offset such as \"+01:00\"" % (zone,))
    offset = int(m.group(2)) * 3600 + int(m.group(3)) * 60
    return -offset if m.group(1) == "-" else offset


def _stamp(ns, zone, fraction_text):
    offset = zone_offset(zone)
    seconds, fraction = divmod(ns, 10 ** 9)
    text = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds + offset)) + fraction_text(fraction)
    if not offset:
        return text + "Z"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return text + "%s%02d:%02d" % ("-" if offset < 0 else "+", hours, minutes)


def kubelet_stamp(ns, zone="Z"):
    """A stamp as the kubelet writes it before an entry (RFC3339NanoFixed)."""
    return _stamp(ns, zone, lambda fraction: ".%09d" % fraction)


def runtime_stamp(ns, zone="Z"):
    """A stamp as a runtime writes it into the log file (Go's RFC3339Nano: trailing zeros of the
    fraction dropped, no point for a whole second)."""
    return _stamp(ns, zone, lambda fraction: ("." + "%09d" % fraction).rstrip("0") if fraction else "")


def check_script(script):
    """ValueError for a pod script whose log keys the runtime could not run with."""
    zone_offset(script.get("logZone"))
    rotation = script.get("logRotation")
    if rotation is not None and rotation not in ROTATIONS:
        raise ValueError("invalid logRotation %r: one of %s" % (rotation, ", ".join(ROTATIONS)))
    tick = script.get("logTick")
    if tick is not None and (not isinstance(tick, int) or isinstance(tick, bool) or not 1 <= tick <= 10 ** 9):
        raise ValueError("invalid logTick %r: a whole number of nanoseconds from 1 to 1000000000" % (tick,))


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


def parse_limit_bytes(text):
    """The byte limit of a read (None for none). ValueError for a text that is not a whole number
    (the API server's 400); LimitError for one below 1 (its 422)."""
    if text is None:
        return None
    if not re.match(r"^[+-]?\d+$", str(text)):
        raise ValueError("limitBytes: invalid value %r: not a whole number" % (text,))
    value = int(text)
    if value < 1:
        raise LimitError(value)
    return value


class LimitError(ValueError):
    """limitBytes below 1, which the API server refuses as invalid PodLogOptions."""

    def __init__(self, value):
        ValueError.__init__(self, "must be greater than 0")
        self.value = value


def split_entries(data, split_bytes):
    """The (text, partial) entries of one write of bytes: a runtime ends an entry at a line feed
    only (a carriage return is text, as in a progress line)."""
    entries = []
    for line in re.findall(rb"[^\n]*\n|[^\n]+", data):
        full = line.endswith(b"\n")
        body = line[:-1] if full else line
        while len(body) > split_bytes:
            entries.append((body[:split_bytes], True))
            body = body[split_bytes:]
        entries.append((body + b"\n", False) if full else (body, True))
    return [(text, partial) for text, partial in entries if text]


class ContainerLog:
    def __init__(self, max_bytes=0, split_bytes=0, zone="Z", tick=1, clock=time.time_ns, rotation=None):
        self.writes = []            # the entries of each write, in order
        self.file_starts = [0]      # the index of the first write of each log file
        self.file_bytes = 0
        self.max_bytes = int(max_bytes or 0)
        self.split_bytes = int(split_bytes or SPLIT_BYTES)
        check_script({"logZone": zone, "logTick": tick, "logRotation": rotation})
        self.rotation = rotation or "reopen"
        self.zone = zone or "Z"     # the runtime's time zone
        self.tick = tick or 1       # the runtime's clock ticks in this many nanoseconds
        self.clock = clock
        self.last = {}              # stream -> its last stamp
        self.attribute_changes = 0
        self.reads = weakref.WeakSet()   # the reads of the log (see rotate)

    def append(self, text, stream="stdout", back_ns=None):
        """One write of the container. Each entry is stamped when the runtime takes it, by its
        clock: the time as far as the clock has ticked, never before the stream's last stamp, so
        that entries taken within one tick share a stamp. `back_ns`: the write's entries are
        stamped that long before the last entry of the log (the runtime took this stream's write
        first, but logged it after; 0: the same stamp)."""
        data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
        pieces = split_entries(data, self.split_bytes)
        if not pieces:
            return
        back = None
        if back_ns is not None and self.writes:
            back = (self.writes[-1][-1].stamp - int(back_ns)) // self.tick * self.tick
        entries = []
        for piece, partial in pieces:
            stamp = back if back is not None else max(self.clock() // self.tick * self.tick, self.last.get(stream, 0))
            entries.append(Entry(stamp, stream, partial, piece))
            self.last[stream] = max(self.last.get(stream, 0), stamp)
        self.writes.append(entries)
        self.file_bytes += len(data)
        if self.max_bytes and self.file_bytes >= self.max_bytes:
            self.rotate()

    def rotate(self, rotation=None):
        """Starts a new log file after what has been written. `rotation` (ROTATIONS; the log's own
        when None): with "reopen" each read in the current file stays on it, reads it to its end
        and nothing more."""
        if (rotation or self.rotation) == "reopen":
            for read in self.reads:
                if read.stop is None:
                    read.stop = len(self.writes)
        if self.file_starts[-1] != len(self.writes):
            self.file_starts.append(len(self.writes))
        self.file_bytes = 0

    def change_attributes(self):
        """The current file's attributes change (a chmod): see LogRead.pending."""
        self.attribute_changes += 1


class LogRead:
    """One read of the log endpoint: from the start of the file current now; `stamps` is the
    kubelet's rule (STAMP_RULES)."""

    def __init__(self, log, query, stamps=None):
        if stamps not in (None,) + STAMP_RULES:
            raise ValueError("unknown stamping rule %r" % stamps)
        self.log = log
        self.index = log.file_starts[-1]
        self.timestamps = query.get("timestamps") in ("true", "1")
        self.since = parse_since(query["sinceTime"]) if query.get("sinceTime") else None
        self.every_entry = stamps == "entries"
        self.new_line = True
        # (a kubelet watches the file once it has read all there was)
        self.attribute_changes = log.attribute_changes
        # where a read left on a renamed file stops (see ContainerLog.rotate)
        self.stop = None
        log.reads.add(self)
        # (the bytes the read may still send; None: no limit)
        self.remain = parse_limit_bytes(query.get("limitBytes"))
        tail = query.get("tailLines")
        if tail is not None and str(tail).isdigit():
            self._begin_tail(int(tail))

    @property
    def ended(self):
        """Whether the read has sent all that limitBytes lets it: it ends, followed or not."""
        return self.remain is not None and self.remain <= 0

    def _begin_tail(self, count):
        """Begins `count` entries before the end of the current file (as the next write's
        entries): the kubelet counts the lines of the runtime's file."""
        entries = [e for write in self.log.writes[self.index:] for e in write]
        self.index = len(self.log.writes)
        if not count or not entries:
            return
        # (the kubelet seeks to the first entry served and begins reading there as at any other
        # read's start: a new line, so that the first entry served is stamped whatever the entry
        # before it)
        self._tail = entries[max(0, len(entries) - count):]

    _tail = None

    def pending(self):
        """Whether there is more to read now. A kubelet before 1.26 that has read all there is
        and finds the file's attributes changed since it looked serves the current file again;
        a read left on a renamed file finds no change there."""
        if self.ended:
            return False
        if self._tail is not None:
            return True
        if self.stop is not None:
            return self.index < self.stop
        if self.index >= len(self.log.writes) and self.every_entry \
                and self.attribute_changes != self.log.attribute_changes:
            self.attribute_changes = self.log.attribute_changes
            self.index = self.log.file_starts[-1]
        return self.index < len(self.log.writes)

    def next(self):
        """The bytes of the next write's entries as the read shows them (b"" when all of them
        are left out)."""
        if self._tail is not None:
            entries, self._tail = self._tail, None
        else:
            entries = self.log.writes[self.index]
            self.index += 1
        out = []
        for entry in entries:
            starts_line = self.new_line
            self.new_line = not entry.partial
            if self.since is not None and entry.stamp < self.since:
                continue
            line = entry.text
            if self.timestamps and (self.every_entry or starts_line):
                line = kubelet_stamp(entry.stamp, self.log.zone).encode() + b" " + line
            if self.remain is not None:
                line = line[:self.remain]
                self.remain -= len(line)
            out.append(line)
            if self.ended:
                break
        return b"".join(out)

    def rest(self):
        """What is left now, at once."""
        out = []
        while self.pending():
            out.append(self.next())
        return b"".join(out)
