"""Container logs on the real test cluster's node: written as a container runtime writes them,
served through the kubelet's own code.

The runtime's part (RuntimeLog): each container's log is a file in the CRI format,
`<stamp> <stdout|stderr> <P|F> <text>`, one entry a line, its stamp the runtime's clock in Go's
RFC3339Nano (trailing zeros of the fraction dropped) in the runtime's zone. Two runtimes are
modelled (script key "logRuntime"):
- "cri-o" (the default): conmon logs whatever a read of the container's pipe gives, so each line is
  a full entry (F) and what a write leaves after its last line feed a partial one (P);
- "containerd": a line is logged once its line feed comes, without a `\\r` just before it; what is
  left at the container's end is logged as a full entry.
Both cut a line longer than "logSplitBytes" (16 KiB) into partial entries. stdout and stderr are
stamped apart, each by the runtime's clock, which ticks in "logTick" nanoseconds (1; a Windows node
ticks in 100) and writes the zone "logZone" ("Z"; "+01:00" where the runtime runs in local time).
An entry may be stamped before the one written just before it ("stampBackNs" of an output: the
other stream's write was taken first). The kubelet rotates the file as its log manager does: the
file is renamed aside and the runtime opens a new one at the same path ("logMaxBytes", or the
control action "rotate"), by default REOPEN_SECONDS after the rename, as CRI's ReopenContainerLog
comes after the kubelet's rename (the container's writes of the meantime go into the renamed file,
and a read of 1.20 that looks at the path in between finds no file and stays on the renamed one);
"logRotation": "exchange" makes the new file take the path in the same step. The control action
"chmod" changes the file's mode.

The kubelet's part (NodeLogs): each log read runs kubeletlogs (built by build.sh from the same
source tree as kube-apiserver: logs.ReadLogs of the kubelet), which answers from the file the
container's status names, stamps and all, follows it while the container runs, and writes the
kubelet's errors into the body. Its standard output becomes the answer; the process is killed when
the read ends any other way. The control actions of the end-to-end tests act on the open reads:
a cut (the connection dropped as by a kubelet's restart), a clean end after a chosen number of body
bytes (as the API server ends its answer when its link to the kubelet breaks), and errors in the
body of the next reads."""

import asyncio
import ctypes
import errno
import json
import os
import re
import shutil
import sys
import time

from simcluster import podlog

# How long after the kubelet's rename the runtime opens the new log file (CRI ReopenContainerLog,
# a call of the kubelet's after its rename).
REOPEN_SECONDS = 0.02
from simcluster.podlog import SPLIT_BYTES

RUNTIMES = ("cri-o", "containerd")

# The errors of a log read that the real code path gives: the runtime does not know the container
# (GetContainerLogs), the log file is gone (ReadLogs).
NO_CONTAINER_ERROR = "unable to retrieve container logs for"
NO_LOG_FILE_ERROR = "failed to try resolving symlinks in path"


def check_script(script):
    """ValueError for log keys of a pod script that no runtime has: the simulated cluster's keys
    as it checks them, and the runtime, which only the node has."""
    if not isinstance(script, dict):
        return
    podlog.check_script(script)
    if (script.get("logRuntime") or "cri-o") not in RUNTIMES:
        raise ValueError("logRuntime must be one of %s, not %r" % (", ".join(RUNTIMES), script["logRuntime"]))


_libc = ctypes.CDLL(None, use_errno=True)


def exchange(a, b):
    """Swaps two paths at once (renameat2 RENAME_EXCHANGE); OSError where the file system or the C
    library cannot."""
    call = getattr(_libc, "renameat2", None)
    if call is None:
        raise OSError(errno.ENOSYS, "renameat2")
    if call(-100, os.fsencode(a), -100, os.fsencode(b), 2) != 0:   # AT_FDCWD, RENAME_EXCHANGE
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), a)


def inotify_watches(pid):
    """The inodes that a process watches through inotify (from its fdinfo)."""
    inodes = set()
    try:
        fds = os.listdir("/proc/%d/fdinfo" % pid)
    except OSError:
        return inodes
    for fd in fds:
        try:
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                for line in f:
                    m = re.match(r"inotify wd:\S+ ino:([0-9a-f]+) ", line)
                    if m:
                        inodes.add(int(m.group(1), 16))
        except OSError:
            pass
    return inodes


class RuntimeLog:
    """One container's log files and its status, as its runtime keeps them. Takes the place of the
    pod model's ContainerLog (append, rotate)."""

    def __init__(self, directory, status_path, script, clock=time.time_ns):
        check_script(script)
        os.makedirs(directory, exist_ok=True)
        self.path = os.path.join(directory, "0.log")
        self.status_path = status_path
        self.clock = clock
        self.tick = int(script.get("logTick") or 1)
        self.zone = script.get("logZone") or "Z"
        self.runtime = script.get("logRuntime") or "cri-o"
        self.split_bytes = int(script.get("logSplitBytes") or SPLIT_BYTES)
        self.max_bytes = int(script.get("logMaxBytes") or 0)
        self.rotation = script.get("logRotation") or "reopen"
        self.reopening = None       # the runtime's reopen to come after a rename
        self.last = {}              # stream -> its last stamp
        self.latest = None          # the stamp of the entry written last
        self.unfinished = {}        # stream -> what containerd holds of a line without its line feed
        self.file = open(self.path, "ab", buffering=0)
        self.file_bytes = 0
        self.rotated = []           # the paths the file was renamed to, in order
        self.state = None
        self.set_state("created")

    def set_state(self, state):
        """The container's state as the runtime reports it: created, running or exited."""
        if state == self.state:
            return
        if state == "exited":
            for stream in list(self.unfinished):
                self._entry(stream, False, self.unfinished.pop(stream) + b"\n")
        self.state = state
        tmp = self.status_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"state": state, "logPath": self.path}, f)
        os.replace(tmp, self.status_path)

    def _stamp(self, stream, back=None):
        if back is not None:
            ns = back
        else:
            ns = max(self.clock(), self.last.get(stream, 0))
            ns -= ns % self.tick
        self.last[stream] = max(self.last.get(stream, 0), ns)
        self.latest = ns
        return ns

    def _entry(self, stream, partial, text, back=None):
        # The stamp in the file is the runtime's own (RFC3339Nano, as containerd and CRI-O write
        # it), the simulated runtime's too; the kubelet's fixed nine-digit form is kubeletlogs'
        # to write, from the kubelet's own code.
        line = b"%s %s %s %s" % (podlog.runtime_stamp(self._stamp(stream, back), self.zone).encode(),
                                 stream.encode(), b"P" if partial else b"F", text)
        if not line.endswith(b"\n"):
            line += b"\n"
        self.file.write(line)
        self.file_bytes += len(line)

    def _pieces(self, data, stream):
        """The (text, partial) entries one write of the container gives."""
        if self.runtime == "cri-o":
            out = []
            # Lines end at line feeds only (a \r is the container's text).
            for line in re.findall(b"[^\n]*\n|[^\n]+", data):
                full = line.endswith(b"\n")
                body = line[:-1] if full else line
                while len(body) > self.split_bytes:
                    out.append((body[:self.split_bytes], True))
                    body = body[self.split_bytes:]
                if full or body:
                    out.append((body + b"\n", False) if full else (body, True))
            return out
        out = []
        held = self.unfinished.pop(stream, b"") + data
        while True:
            end = held.find(b"\n")
            if end < 0 or end > self.split_bytes:
                if len(held) > self.split_bytes:
                    out.append((held[:self.split_bytes], True))
                    held = held[self.split_bytes:]
                    continue
                break
            line = held[:end]
            if line.endswith(b"\r"):
                line = line[:-1]
            out.append((line + b"\n", False))
            held = held[end + 1:]
        if held:
            self.unfinished[stream] = held
        return out

    def append(self, text, stream="stdout", back_ns=None):
        """One write of the container on one of its streams. `back_ns`: each entry of the write is
        stamped that long before the entry written last (0: the same stamp; with no entry before
        it, the clock's)."""
        data = text.encode() if isinstance(text, str) else bytes(text)
        pieces = self._pieces(data, stream)
        back = None
        if back_ns is not None and self.latest is not None:
            back = self.latest - int(back_ns)
            back -= back % self.tick
        for piece, partial in pieces:
            self._entry(stream, partial, piece, back)
        if pieces and self.max_bytes and self.file_bytes >= self.max_bytes and self.reopening is None:
            self.rotate_as_set()

    def rotate_as_set(self, reopen_seconds=None):
        """Rotates as the log's rotation order says (see ROTATIONS): the rename, then the runtime's
        reopen `reopen_seconds` (REOPEN_SECONDS) later; or both in the same step."""
        if self.rotation == "exchange" and reopen_seconds is None:
            self.rotate()
            return
        self.rotate(reopen=False)
        self.reopening = asyncio.get_event_loop().call_later(
            REOPEN_SECONDS if reopen_seconds is None else reopen_seconds, self.reopen)

    def rotate(self, reopen=True):
        """As the kubelet rotates a container's log: the file is renamed aside, and the runtime
        opens a new one at the same path. With `reopen`, both at once (a new empty file takes the
        path in the same step, so that a reader never finds the path empty); else the container's
        writes go on into the renamed file until reopen() (the runtime's reopen comes after the
        rename: a reader that looks in between finds no file)."""
        aside = "%s.%s" % (self.path, time.strftime("%Y%m%d-%H%M%S", time.gmtime(self.clock() // 10 ** 9)))
        n = 0
        while os.path.exists(aside if not n else "%s.%d" % (aside, n)):
            n += 1
        aside = aside if not n else "%s.%d" % (aside, n)
        self.rotated.append(aside)
        if reopen:
            open(aside, "xb").close()
            try:
                exchange(self.path, aside)
            except OSError:
                os.unlink(aside)
                os.rename(self.path, aside)
            self.reopen()
        else:
            os.rename(self.path, aside)

    def reopen(self):
        """The runtime opens the log file anew at its path."""
        self.reopening = None
        if self.file.closed:       # the container is gone
            return
        self.file.close()
        self.file = open(self.path, "ab", buffering=0)
        self.file_bytes = 0

    def close(self):
        self.file.close()


class LogStream:
    """One open read of a container's log."""

    def __init__(self, run):
        self.run = run
        self.process = None
        self.sent = 0               # body bytes handed on
        self.limit = None           # the body ends cleanly after this many bytes
        self.ending = None          # "end": the answer ends cleanly; "cut": the connection drops

    def stop(self, how):
        if self.ending is None:
            self.ending = how
        if self.process is not None and self.process.returncode is None:
            self.process.kill()

    def end_at(self, count):
        self.limit = count if self.limit is None else min(self.limit, count)
        if self.sent >= self.limit:
            self.stop("end")


class NodeLogs:
    """The node's container logs: files kept under `directory`, reads served by the kubelet's code
    (the program `reader`)."""

    def __init__(self, directory, reader, clock=time.time_ns):
        self.dir = directory
        self.reader = reader
        self.clock = clock          # the runtime's clock
        self.streams = {}           # pod name -> its open reads
        self.errors = {}            # job name -> [error text, reads left]
        self.faults = 0

    def check(self):
        if not (os.path.isfile(self.reader) and os.access(self.reader, os.X_OK)):
            raise SystemExit("node agent: no kubelet log reader at %s (tools/realcluster/build.sh builds it)"
                             % self.reader)
        os.makedirs(self.dir, exist_ok=True)

    def container_log(self, run):
        """The runtime's log of a new pod's container, in the place of the pod model's."""
        meta = run.pod["metadata"]
        pod_dir = os.path.join(self.dir, "pods", "%s_%s_%s" % (meta.get("namespace", ""), run.name,
                                                               meta.get("uid", "")))
        status_dir = os.path.join(self.dir, "containers")
        os.makedirs(status_dir, exist_ok=True)
        run.cri = RuntimeLog(os.path.join(pod_dir, run.container["name"]),
                             os.path.join(status_dir, self._id(run) + ".json"), run.script, self.clock)
        run.log_dir = pod_dir

    @staticmethod
    def _id(run):
        return run.container_id.split("://", 1)[-1]

    def sync(self, run):
        """The container's state as its runtime reports it, from the pod model's."""
        log = getattr(run, "cri", None)
        if isinstance(log, RuntimeLog):
            log.set_state({"waiting": "created", "running": "running"}.get(run.state, "exited"))

    def forget(self, run):
        """The pod is gone: its reads end, its files go."""
        for stream in list(self.streams.get(run.name, ())):
            if stream.run is run:
                stream.stop("end")
        log = getattr(run, "cri", None)
        if isinstance(log, RuntimeLog):
            log.set_state("exited")
            log.close()
            asyncio.get_event_loop().call_later(5.0, self._remove, run)

    def _remove(self, run):
        if any(s.run is run for s in self.streams.get(run.name, ())):
            asyncio.get_event_loop().call_later(5.0, self._remove, run)
            return
        if getattr(run, "log_dir", None):
            shutil.rmtree(run.log_dir, ignore_errors=True)
        try:
            os.unlink(run.cri.status_path)
        except OSError:
            pass

    # -- the control actions ------------------------------------------------------------
    def cut(self, run):
        """The pod's open reads lose their connection, as when the kubelet restarts."""
        for stream in list(self.streams.get(run.name, ())):
            stream.stop("cut")

    async def watched(self, run, timeout=5.0):
        """Waits (at most `timeout` seconds) until each open read of the pod watches its log file,
        as on a node, where what changes the file comes seconds after a read has begun."""
        deadline = time.monotonic() + timeout
        try:
            inode = os.stat(run.cri.path).st_ino
        except OSError:
            return
        while time.monotonic() < deadline:
            pids = [s.process.pid for s in self.streams.get(run.name, ())
                    if s.run is run and s.process is not None and s.process.returncode is None]
            if all(inode in inotify_watches(pid) for pid in pids):
                return
            await asyncio.sleep(0.01)

    async def chmod(self, run, timeout=5.0):
        """Changes the mode of the pod's log file once each of its open reads watches it (a read
        of 1.20 then serves the file again from its beginning)."""
        await self.watched(run, timeout)
        path = run.cri.path
        os.chmod(path, os.stat(path).st_mode & 0o777 ^ 0o040)

    async def rotate(self, run, rotation=None, reopen_seconds=None, timeout=5.0):
        """Rotates the pod's log once each of its open reads watches the file: in the order
        `rotation` (ROTATIONS; the log's own when None), the runtime's reopen `reopen_seconds`
        after the rename when given."""
        log = run.cri
        await self.watched(run, timeout)
        if log.reopening is not None:
            log.reopening.cancel()
            log.reopen()
        if (rotation or log.rotation) == "exchange" and not reopen_seconds:
            log.rotate()
            return
        # (the writes of the meantime go into the renamed file; the action answers once the new
        # file is there)
        log.rotate(reopen=False)
        log.reopening = asyncio.get_event_loop().call_later(3600, log.reopen)
        await asyncio.sleep(REOPEN_SECONDS if reopen_seconds is None else reopen_seconds)
        if log.reopening is not None:
            log.reopening.cancel()
            log.reopen()

    def end_reads(self, runs, count):
        """Each open read of these pods ends cleanly once it has handed on `count` body bytes
        (at once when it has more); returns how many reads that was."""
        applied = 0
        for run in runs:
            for stream in list(self.streams.get(run.name, ())):
                stream.end_at(count)
                applied += 1
        return applied

    def add_errors(self, job, text, reads):
        """The next `reads` reads of the job's pods answer with the kubelet's error `text` (None:
        the runtime no longer knows the container); no reads: none."""
        if reads > 0:
            self.errors[job] = [text, reads]
        else:
            self.errors.pop(job, None)

    def reset(self):
        self.errors = {}

    def _error_for(self, run):
        """The [error text, reads left] that this read of the pod takes, if one is set for its job."""
        job = (run.pod["metadata"].get("labels") or {}).get("job-name")
        entry = self.errors.get(job)
        if not entry:
            return None
        entry[1] -= 1
        if entry[1] <= 0:
            del self.errors[job]
        return entry

    def _fault_status(self, run, text):
        """The status file a read is to take for an error of the kubelet's, and the text to
        write ourselves where no real path gives it."""
        self.faults += 1
        if text is None or text.startswith(NO_CONTAINER_ERROR):
            return os.path.join(self.dir, "containers", "gone-%d.json" % self.faults), None
        if text.startswith(NO_LOG_FILE_ERROR):
            # The log file was collected: its path leads nowhere.
            link = os.path.join(self.dir, "containers", "gone-%d.log" % self.faults)
            os.symlink(os.path.join(self.dir, "containers", "collected-%d.log" % self.faults), link)
            status = os.path.join(self.dir, "containers", "gone-%d.json" % self.faults)
            with open(status, "w") as f:
                json.dump({"state": "running", "logPath": link}, f)
            return status, None
        return None, text

    # -- a read -------------------------------------------------------------------------
    async def serve(self, request, run, web):
        """Answers one log read (`web`: aiohttp.web) through the kubelet's code."""
        stream = LogStream(run)
        status_path = run.cri.status_path
        error = self._error_for(run)
        if error is not None:
            status_path, text = self._fault_status(run, error[0])
            if text is not None:
                resp = web.StreamResponse(headers={"Content-Type": "text/plain; charset=utf-8"})
                resp.enable_chunked_encoding()
                await resp.prepare(request)
                await resp.write(text.encode())
                await resp.write_eof()
                return resp
        self.streams.setdefault(run.name, set()).add(stream)
        resp = None
        try:
            stream.process = await asyncio.create_subprocess_exec(
                self.reader, "-status", status_path, "-container", run.container_id,
                "-query", request.query_string, stdin=asyncio.subprocess.DEVNULL,
                stdout=asyncio.subprocess.PIPE, stderr=sys.stderr)
            if stream.ending is not None:       # cut or ended while it started
                stream.process.kill()
            out = stream.process.stdout
            status = (await out.readline()).decode(errors="replace").strip()
            if stream.ending == "cut":
                request.transport.close()
                return web.Response(status=500)
            if stream.ending == "end":
                status = "200"
            if status != "200":
                body = await out.read()
                code = int(status) if status.isdigit() else 500
                return web.Response(status=code, body=body if status.isdigit() else b"kubeletlogs failed",
                                    headers={"Content-Type": "text/plain; charset=utf-8"})
            resp = web.StreamResponse(headers={"Content-Type": "text/plain; charset=utf-8"})
            resp.enable_chunked_encoding()
            await resp.prepare(request)
            while stream.ending is None:
                data = await out.read(65536)
                if not data or stream.ending == "cut":
                    break
                if stream.limit is not None and stream.sent + len(data) >= stream.limit:
                    data = data[:max(0, stream.limit - stream.sent)]
                    stream.stop("end")
                if data:
                    await resp.write(data)
                    stream.sent += len(data)
            if stream.ending == "cut":
                # As a kubelet that restarts: the connection goes, without the body's end.
                request.transport.close()
            else:
                await resp.write_eof()
            return resp
        finally:
            print("node agent: log read of %s (%s): %d bytes, %s" % (
                run.name, request.query_string, stream.sent, stream.ending or "to its end"), file=sys.stderr, flush=True)
            self.streams.get(run.name, set()).discard(stream)
            if not self.streams.get(run.name, True):
                del self.streams[run.name]
            process = stream.process
            if process is not None:
                if process.returncode is None:
                    process.kill()
                await process.wait()
