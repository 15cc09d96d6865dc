#!/usr/bin/python3
"""The framework's side of the plugin protocol, for tests and demos.

Frames are four bytes of big-endian length followed by a JSON object. The
driver starts a plugin binary, writes framed requests to its standard input,
reads framed responses from its standard output on a background thread and
offers helpers to wait for the responses a test expects.

Run as a program it submits a sample job and prints its status changes and
output as they arrive:

    /usr/bin/python3 quarvel_driver.py [--timeout S] [--image IMG] [--command CMD] -- PLUGIN [ARGS...]
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import threading
import time

MAX_FRAME = 524288          # the largest text the plugin accepts in one frame


class RequestType:
    HEARTBEAT = 0
    CLUSTER_INFO = 1
    SUBMIT_JOB = 2
    JOB_STATE = 3
    JOB_STATUS = 4
    JOB_CONTROL = 5
    JOB_OUTPUT = 6
    JOB_RESOURCE_UTILIZATION = 7
    JOB_NETWORK = 8


class ResponseType:
    ERROR = -1
    HEARTBEAT = 0
    CLUSTER_INFO = 1
    JOB_STATE = 2
    JOB_STATUS = 3
    JOB_CONTROL = 4
    JOB_OUTPUT = 5
    JOB_RESOURCE_UTILIZATION = 6
    JOB_NETWORK = 7


class ErrorCode:
    BACK_END_FAILURE = 0
    REQUEST_NOT_SUPPORTED = 1
    BAD_REQUEST = 2
    JOB_NOT_FOUND = 3
    JOB_NOT_RUNNING = 6
    JOB_OUTPUT_NOT_FOUND = 7
    WRONG_JOB_STATE = 8
    OPERATION_FAILED = 9


class JobOperation:
    SUSPEND = 0
    RESUME = 1
    STOP = 2
    KILL = 3


class OutputType:
    STDOUT = 0
    STDERR = 1
    BOTH = 2


# ---------------------------------------------------------------------------
# Framing

class FrameError(Exception):
    pass


def encode_frame(message):
    """A frame for a JSON object (written compact), a text or bytes."""
    if isinstance(message, dict):
        message = json.dumps(message, separators=(",", ":"))
    if isinstance(message, str):
        message = message.encode("utf-8")
    return struct.pack(">I", len(message)) + message


class FrameDecoder:
    """Cuts a byte stream into frame texts, whatever the sizes of the pieces
    that arrive. `limit` refuses longer frames (None: no limit)."""

    def __init__(self, limit=None):
        self.limit = limit
        self.buffer = b""

    def feed(self, data):
        self.buffer += data
        texts = []
        while len(self.buffer) >= 4:
            (length,) = struct.unpack(">I", self.buffer[:4])
            if self.limit is not None and length > self.limit:
                raise FrameError("frame of %d bytes exceeds the limit of %d" % (length, self.limit))
            if len(self.buffer) < 4 + length:
                break
            texts.append(self.buffer[4:4 + length])
            self.buffer = self.buffer[4 + length:]
        return texts

    @property
    def pending(self):
        """Bytes of an unfinished frame."""
        return len(self.buffer)


# ---------------------------------------------------------------------------
# Requests

def _envelope(message_type, request_id, username):
    obj = {"messageType": message_type, "requestId": request_id}
    if username is not None:
        obj["username"] = username
    return obj


def heartbeat():
    return {"messageType": RequestType.HEARTBEAT, "requestId": 0}


def cluster_info(request_id, username=None):
    return _envelope(RequestType.CLUSTER_INFO, request_id, username)


def submit_job(request_id, job, username=None):
    obj = _envelope(RequestType.SUBMIT_JOB, request_id, username)
    obj["job"] = job
    return obj


def job_state(request_id, job_id="*", username=None, tags=None, start_time=None, end_time=None, status=None):
    obj = _envelope(RequestType.JOB_STATE, request_id, username)
    obj["jobId"] = job_id
    for key, value in (("tags", tags), ("startTime", start_time), ("endTime", end_time), ("status", status)):
        if value is not None:
            obj[key] = value
    return obj


def job_status(request_id, job_id="*", cancel=False, username=None):
    obj = _envelope(RequestType.JOB_STATUS, request_id, username)
    obj.update(jobId=job_id, cancel=cancel)
    return obj


def job_control(request_id, job_id, operation, username=None):
    obj = _envelope(RequestType.JOB_CONTROL, request_id, username)
    obj.update(jobId=job_id, operation=operation)
    return obj


def job_output(request_id, job_id, cancel=False, output_type=None, username=None):
    obj = _envelope(RequestType.JOB_OUTPUT, request_id, username)
    obj.update(jobId=job_id, cancel=cancel)
    if output_type is not None:
        obj["outputType"] = output_type
    return obj


def resource_utilization(request_id, job_id, cancel=False, username=None):
    obj = _envelope(RequestType.JOB_RESOURCE_UTILIZATION, request_id, username)
    obj.update(jobId=job_id, cancel=cancel)
    return obj


def job_network(request_id, job_id, username=None):
    obj = _envelope(RequestType.JOB_NETWORK, request_id, username)
    obj["jobId"] = job_id
    return obj


def sample_job(name="sample", user="alice", image="busybox:1.36", command="echo hello from quarvel", **extra):
    """A job in the framework's job JSON form."""
    job = {"name": name, "user": user, "container": {"image": image}, "command": command, "exe": "",
           "args": [], "queues": [], "workingDirectory": "", "host": "", "exposedPorts": [], "mounts": [],
           "config": [], "resourceLimits": [], "status": "", "stdin": "", "tags": [], "environment": [],
           "stdoutFile": "", "stderrFile": ""}
    job.update(extra)
    return job


# ---------------------------------------------------------------------------
# The driver

class PluginDriver:
    """Runs a plugin (or any peer speaking the protocol) as a child process."""

    def __init__(self, argv, env=None, cwd=None):
        self.argv = list(argv)
        self.env = env
        self.cwd = cwd
        self.process = None
        self.responses = []          # (arrival time, object) in arrival order
        self.bad_frames = []         # texts that were not JSON objects
        self.stderr_lines = []
        self.eof = threading.Event()
        self.read_error = None
        self._cond = threading.Condition()
        self._next_request_id = 1
        self._id_lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._threads = []

    # -- life ------------------------------------------------------------------
    def start(self):
        self.process = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.env, cwd=self.cwd, bufsize=0)
        for target in (self._read_stdout, self._read_stderr):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def close_stdin(self):
        try:
            self.process.stdin.close()
        except (OSError, ValueError):
            pass

    def stop(self, timeout=10.0, signal_first=None):
        """Ends the peer: a signal when given, else the end of its standard
        input; kills it after `timeout`. Returns its exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            if signal_first is not None:
                self.process.send_signal(signal_first)
            else:
                self.close_stdin()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.close_stdin()
        for t in self._threads:
            t.join(5)
        return self.process.returncode

    @property
    def returncode(self):
        return None if self.process is None else self.process.poll()

    # -- writing ---------------------------------------------------------------
    def next_request_id(self):
        with self._id_lock:
            rid = self._next_request_id
            self._next_request_id += 1
            return rid

    def send_raw(self, data):
        with self._write_lock:
            self.process.stdin.write(data)
            self.process.stdin.flush()

    def send(self, message):
        """Writes one request (an object, or a text sent as is) as a frame."""
        self.send_raw(encode_frame(message))
        return message

    def request(self, builder, *args, **kwargs):
        """Builds a request with a fresh request id, sends it and returns the id."""
        rid = self.next_request_id()
        self.send(builder(rid, *args, **kwargs))
        return rid

    # -- reading ---------------------------------------------------------------
    def _read_stdout(self):
        decoder = FrameDecoder()
        stream = self.process.stdout
        try:
            while True:
                data = stream.read1(65536) if hasattr(stream, "read1") else os.read(stream.fileno(), 65536)
                if not data:
                    break
                for text in decoder.feed(data):
                    try:
                        obj = json.loads(text.decode("utf-8"))
                    except (UnicodeDecodeError, ValueError):
                        obj = None
                    with self._cond:
                        if isinstance(obj, dict):
                            self.responses.append((time.monotonic(), obj))
                        else:
                            self.bad_frames.append(text)
                        self._cond.notify_all()
        except (OSError, ValueError) as e:
            self.read_error = e
        finally:
            with self._cond:
                self.trailing_bytes = decoder.pending
                self.eof.set()
                self._cond.notify_all()

    def _read_stderr(self):
        for line in iter(self.process.stderr.readline, b""):
            self.stderr_lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def all_responses(self):
        with self._cond:
            return [obj for _, obj in self.responses]

    def wait_for(self, predicate, timeout=30.0, start=0, what="a matching response"):
        """Waits for the first response (from index `start` on) that satisfies
        predicate; returns it. Raises TimeoutError, or EOFError when the peer
        has closed its output without one."""
        deadline = time.monotonic() + timeout
        with self._cond:
            index = start
            while True:
                while index < len(self.responses):
                    obj = self.responses[index][1]
                    index += 1
                    if predicate(obj):
                        return obj
                if self.eof.is_set():
                    raise EOFError("the peer closed its output before %s arrived" % what)
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError("timed out waiting for %s" % what)
                self._cond.wait(remaining)

    def wait_for_response(self, request_id, message_type=None, timeout=30.0, **fields):
        """The first response to request_id (of the given type, with the given
        field values)."""
        def match(obj):
            if obj.get("requestId") != request_id and not any(
                    s.get("requestId") == request_id for s in obj.get("sequences") or []):
                return False
            if message_type is not None and obj.get("messageType") != message_type:
                return False
            return all(obj.get(k) == v for k, v in fields.items())
        return self.wait_for(match, timeout, what="a response to request %d" % request_id)

    def wait_for_status(self, job_id, status, timeout=30.0):
        """The first job-status response telling that job_id has status."""
        return self.wait_for(lambda o: o.get("messageType") == ResponseType.JOB_STATUS and o.get("id") == job_id
                             and o.get("status") == status, timeout,
                             what="status %s of job %s" % (status, job_id))

    def wait_for_exit(self, timeout=10.0):
        """Waits for the peer's exit and for what it wrote before it: its standard output and
        standard error are read to their ends (their reader threads may lag behind the exit)."""
        self.process.wait(timeout)
        self.eof.wait(timeout)
        for t in self._threads:
            t.join(timeout)
        return self.process.returncode

    def responses_to(self, request_id):
        return [o for o in self.all_responses() if o.get("requestId") == request_id or
                any(s.get("requestId") == request_id for s in o.get("sequences") or [])]


# ---------------------------------------------------------------------------
# The demo

class OutputLines:
    """A job's output as its text: the frames of each stream (by output type) are joined, each
    whole line is written as it completes, and a line's beginning waits for its end (a line cut
    between two frames reads as one), or for flush() at the stream's end."""

    def __init__(self, out):
        self.out = out
        self.partial = {}    # output type -> the text after its last newline

    def add(self, output_type, text):
        text = self.partial.pop(output_type, "") + text
        *whole, rest = text.split("\n")
        for line in whole:
            self.out.write("output: %s\n" % line)
        if rest:
            self.partial[output_type] = rest

    def flush(self):
        for rest in self.partial.values():
            self.out.write("output: %s\n" % rest)
        self.partial.clear()


def run_demo(argv, out=sys.stdout, timeout=60.0, job=None, env=None):
    """Submits a job, follows its status and output, and prints what arrives.
    Returns 0 when the job finished, 1 otherwise."""
    job = job or sample_job()
    driver = PluginDriver(argv, env=env).start()
    seen = 0
    job_id = None
    output_rid = None
    output_done = False
    final = None
    deadline = time.monotonic() + timeout
    lines = OutputLines(out)
    try:
        driver.request(job_status, "*", username="*")
        submit_rid = driver.request(submit_job, job, username=job.get("user"))
        while time.monotonic() < deadline:
            with driver._cond:
                if len(driver.responses) == seen and not driver.eof.is_set():
                    driver._cond.wait(0.2)
            responses = driver.all_responses()
            for index, obj in enumerate(responses[seen:], seen):
                kind = obj.get("messageType")
                if kind == ResponseType.ERROR:
                    out.write("error %s: %s\n" % (obj.get("errorCode"), obj.get("errorMessage")))
                    if obj.get("requestId") in (submit_rid, output_rid):
                        final = final or "error"
                        output_done = True
                elif kind == ResponseType.JOB_STATE and obj.get("requestId") == submit_rid:
                    job_id = obj["jobs"][0]["id"]
                    out.write("submitted job %s\n" % job_id)
                    # The status change to Pending may come before the answer to the submission.
                    for early in responses[:index]:
                        if early.get("messageType") == ResponseType.JOB_STATUS and early.get("id") == job_id:
                            out.write("status %s\n" % early.get("status"))
                elif kind == ResponseType.JOB_STATUS and job_id is not None and obj.get("id") == job_id:
                    out.write("status %s\n" % obj.get("status"))
                    if obj.get("status") == "Running" and output_rid is None:
                        output_rid = driver.request(job_output, job_id, username="*")
                    if obj.get("status") in ("Finished", "Failed", "Killed"):
                        final = obj.get("status")
                elif kind == ResponseType.JOB_OUTPUT and obj.get("requestId") == output_rid:
                    lines.add(obj.get("outputType"), obj.get("output") or "")
                    if obj.get("complete"):
                        lines.flush()
                        out.write("output complete\n")
                        output_done = True
            out.flush()
            seen = len(responses)
            if final is not None and (output_rid is None or output_done):
                break
            if driver.eof.is_set() and seen == len(driver.all_responses()):
                out.write("the plugin closed its output\n")
                break
        else:
            out.write("timed out\n")
    finally:
        lines.flush()
        driver.stop()
        for line in driver.stderr_lines[-20:]:
            sys.stderr.write("plugin: %s\n" % line)
    return 0 if final == "Finished" else 1


def main(argv=None):
    p = argparse.ArgumentParser(description="Submit a sample job through a plugin and follow it.")
    p.add_argument("--timeout", type=float, default=60.0)
    p.add_argument("--image", default="busybox:1.36")
    p.add_argument("--command", default="echo hello from quarvel")
    p.add_argument("--user", default="alice")
    p.add_argument("plugin", nargs=argparse.REMAINDER, help="the plugin command line, after --")
    args = p.parse_args(argv)
    plugin = args.plugin[1:] if args.plugin[:1] == ["--"] else args.plugin
    if not plugin:
        p.error("give the plugin's command line after --")
    return run_demo(plugin, timeout=args.timeout,
                    job=sample_job(user=args.user, image=args.image, command=args.command))


if __name__ == "__main__":
    sys.exit(main())
