"""A framework that reads its output slowly holds the plugin's reading of a followed log: the
responses waiting for standard output stay bounded, the log is read from the socket only as fast
as the framework takes the output, and every byte of the log arrives in order.

The cluster here is a small plain-HTTP stand-in that can send a large log faster than the plugin
can frame it, which the simulated cluster cannot.
"""

import calendar
import json
import os
import socket
import struct
import subprocess
import threading
import time

from quarvel_driver import ResponseType, cluster_info, encode_frame, job_output

BINARY = os.path.join(os.environ.get("QUARVEL_BINARY_DIR", ""), "src", "cpp", "vorlent", "quarvel-kubernetes-vorlent")

JOB_ID = "%044x3d3d" % 7
LOG_SIZE = 48 * 1048576
CHUNK_SIZE = 32768


def log_lines():
    """Numbered lines, so that a lost, doubled or swapped piece shows."""
    return [b"%09d stand-in log line\n" % n for n in range(LOG_SIZE // 28)]


def log_text():
    return b"".join(log_lines())


# The kubelet's time stamps of the lines, in its form (nine digits of fraction, trailing zeros
# kept): one a millisecond from this second on.
BASE_SECOND = 1767225600


def stamped_text(first=0):
    """The log as read with timestamps=true, from the line of that index on."""
    seconds = {}
    out = []
    for n, line in enumerate(log_lines()):
        if n < first:
            continue
        second = seconds.get(n // 1000)
        if second is None:
            second = seconds[n // 1000] = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(BASE_SECOND + n // 1000)).encode()
        out.append(b"%s.%09dZ %s" % (second, n % 1000 * 1000000, line))
    return b"".join(out)


def job_list():
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60))
    job = {"metadata": {"name": JOB_ID, "creationTimestamp": created},
           "spec": {"template": {"metadata": {"annotations": {"user": "alice", "name": "big log"}},
                                 "spec": {"containers": [{"image": "busybox"}]}}},
           "status": {"active": 1, "startTime": created}}
    return json.dumps({"items": [job]}).encode()


class LogServer:
    """Answers the Job list, empty Service and pod-watch answers, the job's pod and its followed
    log; counts the log bytes that the plugin's socket has taken."""

    def __init__(self, text):
        self.text = text
        self.sent = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    @staticmethod
    def answer(connection, body):
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    def serve(self, connection):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                data = connection.recv(4096)
                if not data:
                    return
                head += data
            target = head.split(b" ")[1]
            if target.endswith(b"/jobs"):
                self.answer(connection, job_list())
            elif b"labelSelector=job-name=" in target:
                # The log is finite: its container has ended by the time the log does, which the
                # plugin asks about when the log ends.
                pod = {"metadata": {"name": JOB_ID + "-pod"}, "status": {"phase": "Succeeded"}}
                self.answer(connection, json.dumps({"items": [pod]}).encode())
            elif target.endswith(b"/jobs/" + JOB_ID.encode()):
                self.answer(connection, json.dumps({"metadata": {"name": JOB_ID}, "status": {
                    "succeeded": 1, "conditions": [{"type": "Complete", "status": "True"}]}}).encode())
            elif b"/log?follow=true" in target:
                connection.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                for offset in range(0, len(self.text), CHUNK_SIZE):
                    piece = self.text[offset:offset + CHUNK_SIZE]
                    connection.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    self.sent = offset + len(piece)
                connection.sendall(b"0\r\n\r\n")
            elif b"/log?follow=false" in target:
                # Read once more to its end, since the second of the last line read.
                since = target.split(b"sinceTime=")[1].split(b"&")[0].decode()
                seconds = calendar.timegm(time.strptime(since, "%Y-%m-%dT%H:%M:%SZ"))
                self.answer(connection, stamped_text((seconds - BASE_SECOND) * 1000))
            elif b"watch=true" in target:
                connection.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                connection.recv(1)  # held open until the plugin goes
            else:
                self.answer(connection, b'{"items":[]}')
        except OSError:
            pass
        finally:
            connection.close()

    def close(self):
        self.listener.close()


def read_frames(stream, count=None, until=None):
    """Reads frames from the plugin's output; stops after `count` or at the first for which
    `until` holds."""
    frames = []
    while count is None or len(frames) < count:
        head = stream.read(4)
        if len(head) < 4:
            break
        (length,) = struct.unpack(">I", head)
        frame = json.loads(stream.read(length))
        frames.append(frame)
        if until is not None and until(frame):
            break
    return frames


def test_a_slow_framework_holds_the_log_and_gets_every_byte_in_order(tmp_path):
    text = log_text()
    server = LogServer(stamped_text())
    config = tmp_path / "vorlent.kubernetes.conf"
    fd = os.open(str(config), os.O_WRONLY | os.O_CREAT, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("api-url=http://127.0.0.1:%d\nauth-token=token\n" % server.port)
    env = dict(os.environ, QUARVEL_KUBERNETES_VORLENT_CONFIG=str(config))
    process = subprocess.Popen([BINARY, "--scratch-path", str(tmp_path / "scratch"), "--heartbeat-interval-seconds", "0"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    # A plugin that never completes the output would hold the reads below for ever: it is ended
    # after a generous time, and the test then fails on what arrived.
    watchdog = threading.Timer(240, process.kill)
    watchdog.start()
    try:
        process.stdin.write(encode_frame(cluster_info(1, username="*")))
        process.stdin.flush()
        assert read_frames(process.stdout, 1)[0]["messageType"] == ResponseType.CLUSTER_INFO

        # The framework asks for the output and then reads nothing while the plugin works.
        process.stdin.write(encode_frame(job_output(2, JOB_ID, username="alice")))
        process.stdin.flush()
        last, still_since = -1, time.monotonic()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and server.sent < len(server.text):
            if server.sent != last:
                last, still_since = server.sent, time.monotonic()
            elif time.monotonic() - still_since > 2.0:
                break
            time.sleep(0.05)
        # The waiting responses, the pipe and the sockets' buffers hold a few MiB at most; the
        # rest of the log waits in the stand-in.
        assert server.sent < len(server.text) // 2, "the plugin read %d of %d bytes" % (server.sent, len(server.text))

        # Now the framework reads: the whole log arrives, in order, then the final record.
        records = read_frames(process.stdout, until=lambda f: f.get("complete") is True)
        output = [r for r in records if r.get("requestId") == 2 and r["messageType"] == ResponseType.JOB_OUTPUT]
        assert output[-1]["complete"] is True
        assert [r["seqId"] for r in output] == list(range(1, len(output) + 1))
        received = "".join(r.get("output", "") for r in output).encode()
        assert len(received) == len(text)
        assert received == text
    finally:
        watchdog.cancel()
        process.stdin.close()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
        process.stdout.close()
        server.close()
