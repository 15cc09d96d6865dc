#!/usr/bin/python3
"""Figures of the release binary at cluster scale, against a fast stand-in API server
(a benchmark that prints figures; it passes or fails nothing).

    /usr/bin/python3 bench/cluster_scale.py [--binary PATH] [--only events,output,startup,requests]

The stand-in answers plain HTTP on 127.0.0.1 with answers encoded before the first request: the
Job and Service lists of N jobs, the pod watch as one chunk per event (as fast as the socket takes
them, or at a set rate; every event's send time is kept), a job's pod list and a followed log of a
given size. The plugin is driven over its standard input and output by a lean framework side built
on the test driver's framing (not on the plugin's message classes). Each figure is printed beside
the stand-in's own ceiling measured in the same run: a plain socket reader taking the same watch
stream or log, and Python's json.loads of the same Job list; the output figure also beside the
framework side's own, reading frames of the same size from a plain writer.
"""

import argparse
import calendar
import fcntl
import json
import os
import resource
import select
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python", "driver"))

from quarvel_driver import ResponseType, cluster_info, encode_frame, job_output, job_status  # noqa: E402

F_SETPIPE_SZ = 1031
WATCH_PATH = b"/api/v1/namespaces/quarvel/pods?watch=true"
CEILING_WATCH_PATH = b"/bench/watch"
JOBS_PATH = b"/apis/batch/v1/namespaces/quarvel/jobs"
SERVICES_PATH = b"/api/v1/namespaces/quarvel/services"
PODS_PATH = b"/api/v1/namespaces/quarvel/pods"
PODS_PREFIX = b"/api/v1/namespaces/quarvel/pods?labelSelector=job-name="
LOG_QUERY = b"/log?"


def job_id(index):
    """48 lower-case hexadecimal characters ending in 3d3d, as the plugin's ids are."""
    return "%044x3d3d" % index


def utc_text(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def job_object(index, created, running=False):
    name = job_id(index)
    obj = {
        "apiVersion": "batch/v1", "kind": "Job",
        "metadata": {"name": name, "namespace": "quarvel", "uid": "a1b2c3d4-%08x" % index,
                     "resourceVersion": str(100000 + index), "creationTimestamp": created,
                     "labels": {"controller-uid": "a1b2c3d4-%08x" % index, "job-name": name}},
        "spec": {"backoffLimit": 0, "completions": 1, "parallelism": 1,
                 "selector": {"matchLabels": {"controller-uid": "a1b2c3d4-%08x" % index}},
                 "template": {
                     "metadata": {"annotations": {"name": "bench job %d" % index, "stdin": "",
                                                  "user": "bench", "USER_TAG_0": "bench"},
                                  "labels": {"job-name": name}, "name": name},
                     "spec": {"containers": [{"args": [], "command": ["/bin/sh", "-c", "sleep 3600"],
                                              "env": [{"name": "QUARVEL_JOB", "value": name}],
                                              "image": "busybox:1.36", "name": name + "-container",
                                              "ports": [{"containerPort": 8080, "protocol": "TCP"}],
                                              "resources": {"limits": {"cpu": "1", "memory": "512Mi"}},
                                              "stdin": False, "stdinOnce": True, "volumeMounts": [],
                                              "workingDir": "/tmp"}],
                              "restartPolicy": "Never", "volumes": []}}},
        "status": {},
    }
    if running:
        obj["status"] = {"active": 1, "startTime": created}
    return obj


def service_object(index):
    name = job_id(index)
    return {"apiVersion": "v1", "kind": "Service",
            "metadata": {"name": name + "-service", "namespace": "quarvel", "labels": {"job-name": name}},
            "spec": {"ports": [{"nodePort": 30000 + index % 2700, "port": 8080, "protocol": "TCP",
                                "targetPort": 8080}],
                     "selector": {"job-name": name}, "type": "NodePort"}}


def pod_event_template():
    """A realistic pod event of about 3 KB; %(job)s, %(phase)s and %(time)s are filled in."""
    condition = lambda kind: {"lastProbeTime": None, "lastTransitionTime": "@TIME@", "status": "True", "type": kind}
    obj = {
        "type": "MODIFIED",
        "object": {
            "kind": "Pod", "apiVersion": "v1",
            "metadata": {
                "name": "@JOB@-x7k2p", "generateName": "@JOB@-", "namespace": "quarvel",
                "uid": "0f4c3e8a-6d2b-4f1e-9a57-1c2d3e4f5a6b", "resourceVersion": "12345678",
                "creationTimestamp": "@TIME@",
                "labels": {"batch.kubernetes.io/controller-uid": "a1b2c3d4-0000", "batch.kubernetes.io/job-name": "@JOB@",
                           "controller-uid": "a1b2c3d4-0000", "job-name": "@JOB@"},
                "ownerReferences": [{"apiVersion": "batch/v1", "kind": "Job", "name": "@JOB@",
                                     "uid": "a1b2c3d4-0000", "controller": True, "blockOwnerDeletion": True}],
                "managedFields": [
                    {"manager": "kube-controller-manager", "operation": "Update", "apiVersion": "v1",
                     "time": "@TIME@", "fieldsType": "FieldsV1",
                     "fieldsV1": {"f:metadata": {"f:generateName": {}, "f:labels": {".": {}, "f:job-name": {}},
                                                 "f:ownerReferences": {".": {}}},
                                  "f:spec": {"f:containers": {}, "f:dnsPolicy": {}, "f:restartPolicy": {},
                                             "f:schedulerName": {}, "f:securityContext": {}}}},
                    {"manager": "kubelet", "operation": "Update", "apiVersion": "v1", "time": "@TIME@",
                     "fieldsType": "FieldsV1", "subresource": "status",
                     "fieldsV1": {"f:status": {"f:conditions": {}, "f:containerStatuses": {}, "f:hostIP": {},
                                               "f:phase": {}, "f:podIP": {}, "f:podIPs": {}, "f:startTime": {}}}}]},
            "spec": {
                "volumes": [{"name": "kube-api-access-abcde", "projected": {"defaultMode": 420, "sources": [
                    {"serviceAccountToken": {"expirationSeconds": 3607, "path": "token"}},
                    {"configMap": {"name": "kube-root-ca.crt", "items": [{"key": "ca.crt", "path": "ca.crt"}]}}]}}],
                "containers": [{"name": "@JOB@-container", "image": "busybox:1.36",
                                "command": ["/bin/sh", "-c", "sleep 3600"],
                                "ports": [{"containerPort": 8080, "protocol": "TCP"}],
                                "resources": {"limits": {"cpu": "1", "memory": "512Mi"},
                                              "requests": {"cpu": "1", "memory": "512Mi"}},
                                "volumeMounts": [{"name": "kube-api-access-abcde", "readOnly": True,
                                                  "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount"}],
                                "terminationMessagePath": "/dev/termination-log",
                                "terminationMessagePolicy": "File", "imagePullPolicy": "IfNotPresent"}],
                "restartPolicy": "Never", "terminationGracePeriodSeconds": 30, "dnsPolicy": "ClusterFirst",
                "serviceAccountName": "default", "serviceAccount": "default", "nodeName": "worker-3",
                "securityContext": {}, "schedulerName": "default-scheduler",
                "tolerations": [{"key": "node.kubernetes.io/not-ready", "operator": "Exists",
                                 "effect": "NoExecute", "tolerationSeconds": 300},
                                {"key": "node.kubernetes.io/unreachable", "operator": "Exists",
                                 "effect": "NoExecute", "tolerationSeconds": 300}],
                "priority": 0, "enableServiceLinks": True, "preemptionPolicy": "PreemptLowerPriority"},
            "status": {
                "phase": "@PHASE@",
                "conditions": [condition("Initialized"), condition("Ready"), condition("ContainersReady"),
                               condition("PodScheduled")],
                "hostIP": "10.0.3.17", "podIP": "10.244.3.41", "podIPs": [{"ip": "10.244.3.41"}],
                "startTime": "@TIME@",
                "containerStatuses": [{"name": "@JOB@-container", "state": {"running": {"startedAt": "@TIME@"}},
                                       "lastState": {}, "ready": True, "restartCount": 0,
                                       "image": "docker.io/library/busybox:1.36",
                                       "imageID": "docker.io/library/busybox@sha256:" + "ab" * 32,
                                       "containerID": "containerd://" + "cd" * 32, "started": True}],
                "qosClass": "Guaranteed"}}}
    text = json.dumps(obj, separators=(",", ":")).replace("%", "%%")
    text = text.replace("@JOB@", "%(job)s").replace("@PHASE@", "%(phase)s").replace("@TIME@", "%(time)s")
    return (text + "\n").encode()


def http_head(status, fields):
    lines = ["HTTP/1.1 %s" % status] + ["%s: %s" % kv for kv in fields] + ["", ""]
    return "\r\n".join(lines).encode()


def whole_answer(body):
    return http_head("200 OK", [("Content-Type", "application/json"), ("Content-Length", len(body))]) + body


EMPTY_POD_LIST = whole_answer(b'{"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"1"},"items":[]}')
CHUNKED_HEAD = http_head("200 OK", [("Content-Type", "application/json"), ("Transfer-Encoding", "chunked")])


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


class Run:
    """Watch events for one run: pre-encoded chunks, sent as fast as the socket takes them (rate
    None) or at a set rate; stamps[i] is the time at which event i was handed to the socket."""

    def __init__(self, chunks, rate=None, batch=256):
        self.chunks = chunks
        self.rate = rate
        self.batch = batch
        self.stamps = [0.0] * len(chunks)
        self.done = threading.Event()
        self.claimed = False
        self.ceiling = False


class StampedLog:
    """A container's log as the kubelet serves it with timestamps=true: each line of 100 bytes
    under its own stamp in the kubelet's form (nine digits of fraction, "Z"), the stamps going
    forward. It is written once to a file, framed in chunks of at most `chunk_size` bytes, and sent
    with sendfile, so that the stand-in is not what limits a fast reader. The lines come in blocks
    of `lines` that each span one minute; a read with sinceTime leaves out every entry stamped
    before that second, as the kubelet does. `size` counts the container's text, without stamps.
    `one_stamp`: every line under the same stamp instead, as a runtime clock of coarse ticks stamps
    lines written at full speed."""

    LINE = b"%012d log line of the stand-in server's followed pod log, padded to one hundred bytes.....\n"
    MARK = b"\x00" * 16  # where a block's date and time of day to the minute go

    def __init__(self, size, directory, one_stamp=False, lines=2000, chunk_size=32768):
        texts = [self.LINE % i for i in range(lines)]
        self.block_text = sum(len(t) for t in texts)
        self.blocks = max(1, size // self.block_text)
        self.size = size
        self.one_stamp = one_stamp
        self.text_size = self.blocks * self.block_text
        self.lines = lines
        self.chunk_size = chunk_size
        self.offsets = [0 if one_stamp else ns * 60 * 10**9 // lines for ns in range(lines)]
        self.template = b"".join(self.MARK + b":%02d.%09dZ " % divmod(at, 10**9) + text
                                 for at, text in zip(self.offsets, texts)).split(self.MARK)
        # every stamp in the past: a stamp ahead of the node's clock is the container's text
        self.base = int(time.time()) // 60 * 60 - 60 * (self.blocks + 60)
        self.path = os.path.join(directory, "log-%d" % size)
        self.block_at = []
        with open(self.path, "wb") as f:
            for b in range(self.blocks):
                self.block_at.append(f.tell())
                f.write(self.framed_block(b))
            self.file_size = f.tell()
        self.block_at.append(self.file_size)

    def framed_block(self, b, first_line=0):
        minute = time.strftime("%Y-%m-%dT%H:%M", time.gmtime(self.base + (0 if self.one_stamp else 60 * b))).encode()
        data = minute.join(self.template)
        if first_line:
            data = data[sum(len(p) + len(minute) for p in self.template[1:first_line + 1]):]
        return b"".join(chunk(data[i:i + self.chunk_size]) for i in range(0, len(data), self.chunk_size))

    def remove(self):
        os.unlink(self.path)

    def serve(self, connection, target):
        connection.sendall(CHUNKED_HEAD)
        start = 0
        query = dict(kv.split(b"=", 1) for kv in target.split(b"?", 1)[1].split(b"&") if b"=" in kv)
        if b"sinceTime" in query:
            since = int(calendar.timegm(time.strptime(query[b"sinceTime"].decode(), "%Y-%m-%dT%H:%M:%SZ")))
            b = 0 if self.one_stamp else max(0, (since - self.base) // 60)
            if b >= self.blocks:
                start = self.file_size
            else:
                into = (since - self.base - 60 * b) * 10**9
                first = next((i for i, at in enumerate(self.offsets) if at >= into), self.lines)
                if first:
                    connection.sendall(self.framed_block(b, first))
                    b += 1
                start = self.block_at[b]
        if start < self.file_size:
            with open(self.path, "rb") as f:
                connection.sendfile(f, start, self.file_size - start)
        connection.sendall(b"0\r\n\r\n")


class StandIn:
    """The fast stand-in API server."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.jobs_answer = whole_answer(b'{"items":[]}')
        self.services_answer = whole_answer(b'{"items":[]}')
        self.log = None
        self.watch_runs = []
        self.watch_cond = threading.Condition()
        self.requests = 0
        self.stopped = False
        threading.Thread(target=self.accept_loop, daemon=True).start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def set_lists(self, jobs_body, services_body):
        self.jobs_answer = whole_answer(jobs_body)
        self.services_answer = whole_answer(services_body)

    def set_log(self, size, directory, one_stamp=False):
        """A followed log of about `size` bytes of the container's text (see StampedLog)."""
        if self.log is None or self.log.size != size or self.log.one_stamp != one_stamp:
            if self.log is not None:
                self.log.remove()
            self.log = StampedLog(size, directory, one_stamp)

    def post_watch(self, run):
        with self.watch_cond:
            self.watch_runs.append(run)
            self.watch_cond.notify_all()

    def stop(self):
        self.stopped = True
        with self.watch_cond:
            self.watch_cond.notify_all()
        self.listener.close()

    def accept_loop(self):
        while not self.stopped:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            # As API servers do: every event leaves at once, not held back until the last is acknowledged.
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                data = connection.recv(65536)
                if not data:
                    return
                head += data
            target = head.split(b" ", 2)[1]
            self.requests += 1
            if target == JOBS_PATH:
                connection.sendall(self.jobs_answer)
            elif target.startswith(SERVICES_PATH):
                connection.sendall(self.services_answer)
            elif target == PODS_PATH:
                # the jobs of the lists have no pods: the list before each watch is empty
                connection.sendall(EMPTY_POD_LIST)
            elif target.split(b"&", 1)[0] == WATCH_PATH or target == CEILING_WATCH_PATH:
                # a watch from the version of that list or from now
                self.serve_watch(connection, target == CEILING_WATCH_PATH)
            elif target.startswith(PODS_PREFIX):
                job = target[len(PODS_PREFIX):].decode()
                # The log is finite: its container has ended by the time the log does, which the
                # plugin asks about when the log ends.
                body = json.dumps({"items": [{"kind": "Pod", "metadata": {"name": job + "-x7k2p",
                                                                         "labels": {"job-name": job}},
                                              "status": {"phase": "Succeeded"}}]}).encode()
                connection.sendall(whole_answer(body))
            elif LOG_QUERY in target and self.log is not None:
                self.log.serve(connection, target)
            else:
                body = b'{"kind":"Status","code":404}'
                connection.sendall(http_head("404 Not Found", [("Content-Length", len(body))]) + body)
        except OSError:
            pass
        finally:
            connection.close()

    def serve_watch(self, connection, ceiling):
        connection.sendall(CHUNKED_HEAD)
        while True:
            with self.watch_cond:
                run = None
                while run is None:
                    if self.stopped:
                        return
                    # a client that has gone (a stopped plugin) takes no run
                    readable, _, _ = select.select([connection], [], [], 0)
                    if readable and not connection.recv(1, socket.MSG_PEEK):
                        return
                    run = next((r for r in self.watch_runs if not r.claimed and r.ceiling == ceiling), None)
                    if run is None:
                        self.watch_cond.wait(0.5)
                run.claimed = True
            self.send_run(connection, run)

    @staticmethod
    def send_run(connection, run):
        chunks = run.chunks
        stamps = run.stamps
        if run.rate is None:
            for start in range(0, len(chunks), run.batch):
                end = min(start + run.batch, len(chunks))
                now = time.perf_counter()
                for i in range(start, end):
                    stamps[i] = now
                connection.sendall(b"".join(chunks[start:end]))
        else:
            # The wait for each event's time is a sleep, never a spin: a spinning thread would
            # hold the interpreter lock that the thread stamping the answers' arrival needs, and
            # the delays would be the interpreter's switch interval rather than the plugin's.
            interval = 1.0 / run.rate
            begin = time.perf_counter()
            for i, data in enumerate(chunks):
                delay = begin + i * interval - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                stamps[i] = time.perf_counter()
                connection.sendall(data)
        run.done.set()

# ---------------------------------------------------------------------------
# Ceilings: the stand-in's own speed, measured in the same run

def read_stream(port, target, expected_bytes):
    """Takes a stream from the stand-in with a plain socket; the seconds until expected_bytes of
    it (the head excluded) have arrived."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    # the head comes at once, the stream only when it is started: the clock starts with the stream
    head = b""
    while len(head) < len(CHUNKED_HEAD):
        head += s.recv(len(CHUNKED_HEAD) - len(head))
    got = 0
    started = None
    buffer = bytearray(1 << 20)
    while got < expected_bytes:
        n = s.recv_into(buffer)
        if n == 0:
            break
        if started is None:
            started = time.perf_counter()
        got += n
    elapsed = time.perf_counter() - started
    s.close()
    return elapsed, got


# ---------------------------------------------------------------------------
# The framework side

def cpu_seconds(pid):
    """User and system CPU time of a process so far: on a busy machine the figures per CPU second
    say more about the plugin than those per wall-clock second."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid, field="VmRSS:"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def read_frames(fd, on_frame, counter, read_rate=None):
    """Reads frames from `fd` until its end and hands each to `on_frame(arrival time, frame bytes)`,
    adding the bytes read to `counter.bytes`; at most `read_rate` bytes per second when given.
    The reads go into one buffer that is kept, as a framework's would be: a fresh object per read
    of 1 MiB costs the reader more than the plugin takes to write it."""
    step = 65536 if read_rate else 1 << 20
    buf = bytearray(4 << 20)
    view = memoryview(buf)
    start = end = 0
    begin = time.perf_counter()
    while True:
        if read_rate is not None:
            # a slow framework: at most read_rate bytes per second
            due = begin + counter.bytes / read_rate
            if due < time.perf_counter() - 0.1:
                # idle time is not saved up for a burst later
                begin = time.perf_counter() - counter.bytes / read_rate
            delay = due - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
        if len(buf) - end < step:
            # the unfinished frame moves to the front; the buffer grows for a frame larger than it
            need = end - start + step
            if end - start >= 4:
                need = max(need, 4 + struct.unpack_from(">I", buf, start)[0])
            if need > len(buf):
                view.release()
                grown = bytearray(max(need, 2 * len(buf)))
                grown[:end - start] = buf[start:end]
                buf = grown
                view = memoryview(buf)
            else:
                buf[:end - start] = buf[start:end]
            end -= start
            start = 0
        size = os.readv(fd, [view[end:end + step]])
        if not size:
            return
        now = time.perf_counter()
        counter.bytes += size
        end += size
        while end - start >= 4:
            (length,) = struct.unpack_from(">I", buf, start)
            if end - start - 4 < length:
                break
            frame = bytes(view[start + 4:start + 4 + length])
            start += 4 + length
            on_frame(now, frame)
        if start == end:
            start = end = 0


class Plugin:
    """The release binary with its standard input and output; a reader thread cuts the output
    into frames and hands each to `on_frame(arrival time, frame bytes)`."""

    def __init__(self, binary, standin, directory, pool=None, read_rate=None):
        config = os.path.join(directory, "vorlent.kubernetes.conf")
        fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("api-url=%s\nauth-token=bench-token\njob-expiry-hours=1000000\n" % standin.url)
        env = dict(os.environ, QUARVEL_KUBERNETES_VORLENT_CONFIG=config)
        argv = [binary, "--scratch-path", os.path.join(directory, "scratch")]
        if pool is not None:
            argv += ["--thread-pool-size", str(pool)]
        self.on_frame = None
        self.read_rate = read_rate
        self.frames = 0
        self.bytes = 0
        self.lock = threading.Lock()
        self.started = time.perf_counter()
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.pid = self.process.pid
        # Pipes of 1 MiB as a framework would set them, rather than the 64 KiB default: on a busy
        # machine every round trip through a small pipe waits for the scheduler.
        for stream in (self.process.stdin, self.process.stdout):
            try:
                fcntl.fcntl(stream.fileno(), F_SETPIPE_SZ, 1 << 20)
            except OSError:
                pass
        self.reader = threading.Thread(target=self.read_loop, daemon=True)
        self.reader.start()

    def send(self, message):
        self.process.stdin.write(encode_frame(message))

    def send_raw(self, data):
        self.process.stdin.write(data)

    def read_loop(self):
        def on_frame(now, frame):
            self.frames += 1
            if self.on_frame is not None:
                self.on_frame(now, frame)
        read_frames(self.process.stdout.fileno(), on_frame, self, self.read_rate)

    def wait_frames(self, count, timeout):
        deadline = time.perf_counter() + timeout
        while self.frames < count and time.perf_counter() < deadline:
            time.sleep(0.002)
        return self.frames >= count

    def stop(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def wait_first_answer(plugin, timeout=600):
    answered = threading.Event()
    plugin.on_frame = lambda at, frame: answered.set()
    plugin.send(cluster_info(1, username="*"))
    answered.wait(timeout)
    return time.perf_counter() - plugin.started


def lists(count, running=()):
    created = utc_text(time.time() - 60)
    jobs = b'{"kind":"JobList","apiVersion":"batch/v1","metadata":{"resourceVersion":"1"},"items":[' + \
        b",".join(json.dumps(job_object(i, created, i in running), separators=(",", ":")).encode()
                  for i in range(count)) + b"]}"
    services = b'{"kind":"ServiceList","apiVersion":"v1","metadata":{},"items":[' + \
        b",".join(json.dumps(service_object(i), separators=(",", ":")).encode() for i in range(count)) + b"]}"
    return jobs, services


# ---------------------------------------------------------------------------
# Measurements

class Events:
    """Pod events number k: job k % N, round k // N; the phase alternates between Running and
    Pending from round to round, at one second later each round, so every event is a change."""

    def __init__(self, jobs):
        self.jobs = jobs
        self.template = pod_event_template()
        self.base = int(time.time()) - 3600
        self.next = 0

    def make(self, count):
        chunks = []
        for k in range(self.next, self.next + count):
            job, rnd = k % self.jobs, k // self.jobs
            line = self.template % {b"job": job_id(job).encode(), b"phase": b"Running" if rnd % 2 == 0 else b"Pending",
                                    b"time": utc_text(self.base + rnd).encode()}
            chunks.append(chunk(line))
        first = self.next
        self.next += count
        return first, chunks


def percentile(values, fraction):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * fraction))]


def measure_events(args, standin, directory, pool, rate_run=True):
    standin.set_lists(*lists(args.jobs))
    plugin = Plugin(args.binary, standin, directory, pool=pool)
    results = {}
    try:
        wait_first_answer(plugin)
        # every job's initial state comes first
        arrivals = []
        status_frames = [0]
        marker = b'"messageType":3'

        def on_frame(at, frame):
            if marker in frame:
                status_frames[0] += 1
                i = frame.find(b'"id":"')
                arrivals.append((at, frame[i + 6:i + 54]))
        plugin.on_frame = on_frame
        plugin.send(job_status(2, "*", username="*"))
        deadline = time.perf_counter() + 120
        while status_frames[0] < args.jobs and time.perf_counter() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)

        events = Events(args.jobs)

        def run(count, rate):
            del arrivals[:]
            first, chunks = events.make(count)
            r = Run(chunks, rate=rate)
            cpu_before = cpu_seconds(plugin.pid)
            standin.post_watch(r)
            r.done.wait(600)
            deadline = time.perf_counter() + 600
            while len(arrivals) < count and time.perf_counter() < deadline:
                time.sleep(0.005)
            # the k-th answer for a job answers that job's k-th event of the run
            seen = {}
            delays = []
            for at, job in arrivals:
                n = seen.get(job, 0)
                seen[job] = n + 1
                index = (int(job[:44], 16) - first) % args.jobs + n * args.jobs
                if 0 <= index < count:
                    delays.append(at - r.stamps[index])
            span = (arrivals[-1][0] - r.stamps[0]) if arrivals else float("nan")
            results["cpu"] = cpu_seconds(plugin.pid) - cpu_before
            return len(arrivals), span, delays

        got, span, delays = run(args.events, None)
        results["burst"] = (got / span, got, span, percentile(delays, 0.5), percentile(delays, 0.99),
                            got / max(results["cpu"], 0.01))
        if rate_run:
            got, span, delays = run(int(args.rate * args.rate_seconds), args.rate)
            results["rate"] = (got, percentile(delays, 0.5), percentile(delays, 0.99), max(delays))
    finally:
        plugin.stop()
    return results


def measure_watch_ceiling(standin, jobs, count):
    events = Events(jobs)
    _, chunks = events.make(count)
    total = sum(len(c) for c in chunks)
    r = Run(chunks)
    r.ceiling = True
    result = {}

    def reader():
        result["elapsed"], _ = read_stream(standin.port, CEILING_WATCH_PATH, total)
    t = threading.Thread(target=reader)
    t.start()
    time.sleep(0.2)
    standin.post_watch(r)
    t.join()
    return count / result["elapsed"]


def measure_output(args, standin, directory, read_rate=None, size=None, one_stamp=False):
    standin.set_lists(*lists(2, running={1}))
    standin.set_log(size or args.log_mb * 1048576, directory, one_stamp)
    size = standin.log.text_size
    plugin = Plugin(args.binary, standin, directory, read_rate=read_rate)
    try:
        wait_first_answer(plugin)
        done = threading.Event()
        state = {"first": None, "output_frames": 0, "bytes": 0, "lines": 0, "marks": 0}

        def on_frame(at, frame):
            if b'"messageType":5' in frame:
                if state["first"] is None:
                    state["first"] = at
                state["output_frames"] += 1
                state["bytes"] += len(frame)
                state["lines"] += frame.count(b" log line of the stand-in")
                state["marks"] += frame.count(b"[quarvel: ")
                if b'"complete":true' in frame:
                    state["last"] = at
                    done.set()
        plugin.on_frame = on_frame
        rss_peak = 0
        cpu_before = cpu_seconds(plugin.pid)
        started = time.perf_counter()
        plugin.send(job_output(3, job_id(1), username="*"))
        while not done.wait(0.05):
            rss_peak = max(rss_peak, rss_kib(plugin.pid))
            if time.perf_counter() - started > 1800:
                break
        elapsed = state.get("last", time.perf_counter()) - started
        hwm = rss_kib(plugin.pid, "VmHWM:")
        cpu = max(cpu_seconds(plugin.pid) - cpu_before, 0.01)
        expected = standin.log.blocks * standin.log.lines
        if state["lines"] != expected or state["marks"]:
            print("  (the output held %d of the log's %d lines and %d marks)" % (state["lines"], expected,
                                                                                 state["marks"]))
        return size / elapsed / 1e6, elapsed, max(rss_peak, hwm) / 1024.0, state["output_frames"], size / cpu / 1e6
    finally:
        plugin.stop()


def measure_log_ceiling(standin, args, directory):
    standin.set_log(args.log_mb * 1048576, directory)
    # the stamps and the chunk framing come on top of the container's text
    elapsed, _ = read_stream(standin.port, b"/api/v1/namespaces/quarvel/pods/x/log?follow=true&timestamps=true",
                             standin.log.file_size + 5)
    return standin.log.text_size / elapsed / 1e6


FRAME_WRITER = r"""
import os, struct, sys
size, frame_bytes = int(sys.argv[1]), int(sys.argv[2])
line = b"%012d log line of the stand-in server's followed pod log, padded to one hundred bytes.....\n" % 0
text = (line * (frame_bytes // len(line) + 1))[:frame_bytes]
payload = b'{"complete":false,"messageType":5,"output":"' + text + b'","outputType":"mixed","requestId":3,"responseId":1,"seqId":1}'
frame = struct.pack(">I", len(payload)) + payload
block = frame * max(1, (1 << 20) // len(frame))
sent = 0
while sent < size:
    os.write(1, block)
    sent += len(block)
"""


class ByteCount:
    def __init__(self):
        self.bytes = 0


def measure_reader_ceiling(size, frame_bytes=32768):
    """The framework side's own ceiling: the same reader taking output responses of the plugin's
    size from a plain writer through a pipe of the same size."""
    writer = subprocess.Popen(["/usr/bin/python3", "-c", FRAME_WRITER, str(size), str(frame_bytes)],
                              stdout=subprocess.PIPE, bufsize=0)
    try:
        try:
            fcntl.fcntl(writer.stdout.fileno(), F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        counter = ByteCount()
        found = [0]

        def on_frame(at, frame):
            if b'"messageType":5' in frame:
                found[0] += 1
        started = time.perf_counter()
        read_frames(writer.stdout.fileno(), on_frame, counter)
        elapsed = time.perf_counter() - started
    finally:
        writer.stdout.close()
        writer.wait()
    return counter.bytes / elapsed / 1e6


def measure_startup(args, standin, directory, jobs):
    jobs_body, services_body = lists(jobs)
    standin.set_lists(jobs_body, services_body)
    plugin = Plugin(args.binary, standin, directory, pool=None)
    try:
        startup = wait_first_answer(plugin)
        startup_cpu = cpu_seconds(plugin.pid)
        peak = rss_kib(plugin.pid, "VmHWM:")
        time.sleep(args.settle)
        settled = rss_kib(plugin.pid)
    finally:
        plugin.stop()
    return startup, peak / 1024.0, settled, len(jobs_body) + len(services_body), startup_cpu


PY_CEILING = r"""
import http.client, json, resource, sys, time
started = time.perf_counter()
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("GET", "/apis/batch/v1/namespaces/quarvel/jobs"); jobs = json.loads(c.getresponse().read())
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
c.request("GET", "/api/v1/namespaces/quarvel/services"); services = json.loads(c.getresponse().read())
usage = resource.getrusage(resource.RUSAGE_SELF)
print(time.perf_counter() - started, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime)
"""


def measure_startup_ceiling(standin):
    out = subprocess.check_output(["/usr/bin/python3", "-c", PY_CEILING, str(standin.port)])
    seconds, peak, cpu = out.split()
    return float(seconds), float(peak), float(cpu)


def measure_requests(args, standin, directory, pool, seconds=3.0, in_flight=256):
    standin.set_lists(*lists(10))
    plugin = Plugin(args.binary, standin, directory, pool=pool)
    try:
        wait_first_answer(plugin)
        plugin.on_frame = None
        half = encode_frame(cluster_info(7, username="*")) * (in_flight // 2)
        base = plugin.frames
        sent = in_flight
        plugin.send_raw(half + half)
        cpu_before = cpu_seconds(plugin.pid)
        started = time.perf_counter()
        while time.perf_counter() - started < seconds:
            done = plugin.frames - base
            if sent - done <= in_flight // 2:
                plugin.send_raw(half)
                sent += in_flight // 2
            else:
                time.sleep(0.0002)
        done = plugin.frames - base
        cpu = max(cpu_seconds(plugin.pid) - cpu_before, 0.01)
        return done / (time.perf_counter() - started), done / cpu
    finally:
        plugin.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "src", "cpp", "vorlent",
                                                    "quarvel-kubernetes-vorlent"))
    p.add_argument("--jobs", type=int, default=10000, help="jobs for the pod-event runs")
    p.add_argument("--events", type=int, default=40000, help="events of the run as fast as possible")
    p.add_argument("--rate", type=float, default=700.0)
    p.add_argument("--rate-seconds", type=float, default=4.0)
    p.add_argument("--startup-jobs", type=int, default=100000)
    p.add_argument("--settle", type=float, default=3.0)
    p.add_argument("--log-mb", type=int, default=1024)
    p.add_argument("--slow-log-mb", type=int, default=64)
    p.add_argument("--slow-rate-mb", type=float, default=8.0, help="reading speed of the slow framework")
    p.add_argument("--one-stamp-log-mb", type=int, default=256, help="a followed log of lines under one stamp")
    p.add_argument("--only", default="events,output,startup,requests")
    args = p.parse_args()
    only = set(args.only.split(","))

    directory = tempfile.mkdtemp(prefix="quarvel-bench-")
    standin = StandIn()
    print("load average at start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    try:
        if "events" in only:
            ceiling = measure_watch_ceiling(standin, args.jobs, args.events)
            for pool, label in ((None, "default pool"), (1, "1 thread")):
                r = measure_events(args, standin, directory, pool, rate_run=pool is None)
                rate, got, span, p50, p99, per_cpu = r["burst"]
                print("pod events, %d jobs, %s: %.0f events/s (%d in %.2f s; %.0f per plugin CPU second),"
                      " delay p50 %.1f ms p99 %.1f ms | stand-in to a plain socket reader: %.0f events/s"
                      % (args.jobs, label, rate, got, span, per_cpu, p50 * 1e3, p99 * 1e3, ceiling))
                if "rate" in r:
                    got, p50, p99, worst = r["rate"]
                    print("pod events at %.0f/s: %d answered, delay p50 %.3f ms, p99 %.3f ms, max %.3f ms"
                          % (args.rate, got, p50 * 1e3, p99 * 1e3, worst * 1e3))
        if "output" in only:
            ceiling = measure_log_ceiling(standin, args, directory)
            reader_ceiling = measure_reader_ceiling(args.log_mb * 1048576)
            mbs, elapsed, peak, frames, per_cpu = measure_output(args, standin, directory)
            print("followed log of %d MiB to output responses: %.1f MB/s (%.2f s, %d responses, %.0f MB per plugin"
                  " CPU second, peak RSS %.1f MiB) | stand-in to a plain socket reader: %.0f MB/s; framework side"
                  " from a plain writer: %.0f MB/s" % (args.log_mb, mbs, elapsed, frames, per_cpu, peak, ceiling,
                                                      reader_ceiling))
            mbs, elapsed, peak, frames, _ = measure_output(args, standin, directory, read_rate=args.slow_rate_mb * 1e6,
                                                           size=args.slow_log_mb * 1048576)
            print("followed log of %d MiB, framework reading %.0f MB/s: %.1f MB/s, peak RSS %.1f MiB"
                  % (args.slow_log_mb, args.slow_rate_mb, mbs, peak))
            mbs, elapsed, peak, frames, _ = measure_output(args, standin, directory,
                                                           size=args.one_stamp_log_mb * 1048576, one_stamp=True)
            print("followed log of %d MiB, every line under one stamp: %.1f MB/s, peak RSS %.1f MiB"
                  % (args.one_stamp_log_mb, mbs, peak))
        if "startup" in only:
            empty, _, settled_empty, _, _ = measure_startup(args, standin, directory, 0)
            startup, peak, settled, list_bytes, startup_cpu = measure_startup(args, standin, directory,
                                                                              args.startup_jobs)
            py_seconds, py_peak, py_cpu = measure_startup_ceiling(standin)
            print("start-up without jobs to the first answer: %.2f s" % empty)
            print("start-up with %d Jobs (%.0f MB of lists) to the first answer: %.2f s (%.2f s of plugin CPU),"
                  " peak RSS %.0f MiB | Python json.loads of the same lists: %.2f s (CPU %.2f s), %.0f MiB"
                  % (args.startup_jobs, list_bytes / 1e6, startup, startup_cpu, peak, py_seconds, py_cpu, py_peak))
            print("resident after start-up: %.1f MiB, %.2f KiB per job (%.2f KiB per job above the %.1f MiB"
                  " of a plugin without jobs)" % (settled / 1024.0, settled / args.startup_jobs,
                                                 (settled - settled_empty) / args.startup_jobs,
                                                 settled_empty / 1024.0))
        if "requests" in only:
            for pool in (1, 4, 8):
                rate, per_cpu = measure_requests(args, standin, directory, pool)
                print("cluster-information requests, 256 in flight, %d thread(s): %.0f/s (%.0f per plugin CPU second)"
                      % (pool, rate, per_cpu))
    finally:
        standin.stop()
        if standin.log is not None:
            standin.log.remove()
        print("load average at end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
