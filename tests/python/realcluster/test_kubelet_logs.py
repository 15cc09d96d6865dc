"""The real cluster's node writes container logs as a runtime does and serves them through the
kubelet's own code (kubeletlogs, built by tools/realcluster/build.sh; QUARVEL_KUBE_BIN names its
directory, as for the end-to-end suite)."""

import asyncio
import contextlib
import errno
import json
import os
import re

import aiohttp
import pytest
from aiohttp.test_utils import TestClient, TestServer

from realcluster.nodeagent import NODE_DEFAULTS, NodeAgent
from realcluster.nodelogs import NodeLogs, RuntimeLog, check_script, inotify_watches
from simcluster.cluster import PodRun, Script
from simcluster.podlog import runtime_stamp

KUBE_BIN = os.environ.get("QUARVEL_KUBE_BIN", "")
READER = os.path.join(KUBE_BIN, "kubeletlogs")
needs_reader = pytest.mark.skipif(not os.access(READER, os.X_OK),
                                  reason="kubeletlogs not built: set QUARVEL_KUBE_BIN (tools/realcluster/build.sh)")

# 2026-12-15T05:15:43Z
BASE_NS = 1797311743 * 10 ** 9
STAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(?:Z|[+-]\d\d:\d\d) "


class Clock:
    """The runtime's clock: each reading is the next of the given instants, then one ns on."""

    def __init__(self, *instants):
        self.instants = list(instants)
        self.now = BASE_NS

    def __call__(self):
        if self.instants:
            self.now = self.instants.pop(0)
        else:
            self.now += 1
        return self.now


class Node:
    """A node agent with one running pod of job "job1", its kubelet and control endpoints."""

    def __init__(self, agent, run, kubelet, control, directory):
        self.agent, self.run, self.kubelet, self.control, self.dir = agent, run, kubelet, control, directory

    def path(self, query=""):
        return "/containerLogs/quarvel/%s/%s%s" % (self.run.name, self.run.container["name"], query)

    async def read(self, query="?timestamps=true"):
        resp = await self.kubelet.get(self.path(query))
        return resp.status, await resp.read()

    async def action(self, action, body=None):
        resp = await self.control.post("/_sim/jobs/job1/" + action, json=body or {})
        assert resp.status == 200, await resp.text()
        return await resp.json()

    def file(self):
        with open(self.run.cri.path, "rb") as f:
            return f.read()


@contextlib.asynccontextmanager
async def node(tmp_path, script=None, clock=None):
    logs = NodeLogs(str(tmp_path / "node-logs"), READER, clock=clock or Clock())
    logs.check()
    agent = NodeAgent("https://127.0.0.1:1", "token", None, 0, logs)
    pod = {"metadata": {"name": "job1-abcde", "namespace": "quarvel", "uid": "u1", "labels": {"job-name": "job1"}},
           "spec": {"containers": [{"name": "job1-container", "image": "busybox"}]}, "status": {}}
    run = PodRun(agent, pod, Script(NODE_DEFAULTS, script or {}))
    logs.container_log(run)
    agent.runs[run.name] = run
    agent.pod_started(run)
    async with TestClient(TestServer(agent.kubelet_app())) as kubelet, \
            TestClient(TestServer(agent.control_app())) as control:
        try:
            yield Node(agent, run, kubelet, control, tmp_path)
        finally:
            for name in list(agent.runs):
                agent._forget(name)


async def wait_for(condition, timeout=10.0):
    deadline = asyncio.get_event_loop().time() + timeout
    while not condition():
        assert asyncio.get_event_loop().time() < deadline, "timed out"
        await asyncio.sleep(0.01)


@needs_reader
@pytest.mark.parametrize("tick, zone, instant, file_stamp, kubelet_stamp", [
    # A runtime clock in 100 ns: every stamp the kubelet sends ends in 00.
    (100, "Z", BASE_NS + 123456789, b"2026-12-15T05:15:43.1234567Z", b"2026-12-15T05:15:43.123456700Z"),
    (1, "Z", BASE_NS + 100000000, b"2026-12-15T05:15:43.1Z", b"2026-12-15T05:15:43.100000000Z"),
    (1, "Z", BASE_NS, b"2026-12-15T05:15:43Z", b"2026-12-15T05:15:43.000000000Z"),
    # A runtime in local time: its zone goes on into the kubelet's stamp.
    (100, "+01:00", BASE_NS + 200000000, b"2026-12-15T06:15:43.2+01:00", b"2026-12-15T06:15:43.200000000+01:00"),
    (1000, "-05:30", BASE_NS + 987654321, b"2026-12-14T23:45:43.987654-05:30",
     b"2026-12-14T23:45:43.987654000-05:30"),
])
def test_stamps_are_the_runtimes_in_the_file_and_the_kubelets_in_the_answer(tmp_path, tick, zone, instant,
                                                                            file_stamp, kubelet_stamp):
    async def scenario():
        async with node(tmp_path, {"logTick": tick, "logZone": zone}, Clock(instant)) as n:
            n.run.write("hello\n")
            n.run.finish(0)
            return n.file(), await n.read()

    content, (status, body) = asyncio.run(scenario())
    assert content == file_stamp + b" stdout F hello\n"
    assert (status, body) == (200, kubelet_stamp + b" hello\n")


@needs_reader
@pytest.mark.parametrize("runtime, writes, entries, text", [
    # CRI-O: a write without a line feed is an entry of its own, each of them stamped.
    ("cri-o", [("progress 10%", "stdout"), (" 20%\r", "stdout"), (" done\n", "stdout")],
     [b"stdout P progress 10%", b"stdout P  20%\r", b"stdout F  done"], b"progress 10% 20%\r done\n"),
    # containerd: a line is logged once it is whole, the \r before its line feed dropped.
    ("containerd", [("progress 10%", "stdout"), (" 20%", "stdout"), (" done\r\n", "stdout")],
     [b"stdout F progress 10% 20% done"], b"progress 10% 20% done\n"),
    # What containerd holds at the container's end is a full entry.
    ("containerd", [("a\nb", "stdout")], [b"stdout F a", b"stdout F b"], b"a\nb\n"),
    # A line over the split size is cut into partial entries by either runtime.
    ("cri-o", [("x" * 40000 + "\n", "stdout")],
     [b"stdout P " + b"x" * 16384, b"stdout P " + b"x" * 16384, b"stdout F " + b"x" * 7232], b"x" * 40000 + b"\n"),
    ("containerd", [("y" * 20000, "stdout"), ("y\n", "stdout")],
     [b"stdout P " + b"y" * 16384, b"stdout F " + b"y" * 3617], b"y" * 20001 + b"\n"),
    # stderr is stamped apart and reaches the same answer.
    ("cri-o", [("out\n", "stdout"), ("err\n", "stderr")], [b"stdout F out", b"stderr F err"], b"out\nerr\n"),
])
def test_entries_are_written_as_the_runtime_writes_them_and_each_one_stamped(tmp_path, runtime, writes, entries,
                                                                             text):
    async def scenario():
        async with node(tmp_path, {"logRuntime": runtime, "logTick": 100}, Clock(BASE_NS + 123456789)) as n:
            for data, stream in writes:
                n.run.write(data, stream)
            n.run.finish(0)
            return n.file(), await n.read(), await n.read("?timestamps=false")

    content, (status, stamped), (_, plain) = asyncio.run(scenario())
    lines = content[:-1].split(b"\n")
    assert [re.sub(rb"^\S+ ", b"", line) for line in lines] == entries
    assert all(re.match(rb"^2026-12-15T05:15:43\.\d{1,7}Z ", line) for line in lines)
    assert status == 200 and plain == text
    parts = re.split(STAMP, stamped)
    assert parts[0] == b"" and len(parts) == len(entries) + 1
    assert all(stamp.endswith(b"00Z ") for stamp in re.findall(STAMP, stamped))
    assert b"".join(parts) == text


@needs_reader
@pytest.mark.parametrize("writes, body", [
    ([("late\n", "stdout", None), ("early\n", "stderr", 300)],
     b"2026-12-15T05:15:43.500000000Z late\n2026-12-15T05:15:43.499999700Z early\n"),
    # 0: the same stamp as the entry before, though the clock has gone on.
    ([("late\n", "stdout", None), ("same\n", "stderr", 0), ("later\n", "stdout", None)],
     b"2026-12-15T05:15:43.500000000Z late\n2026-12-15T05:15:43.500000000Z same\n"
     b"2026-12-15T05:15:43.800000000Z later\n"),
    # Every entry of the write is stamped back, not only its first.
    ([("late\n", "stdout", None), ("early\nearlier\n", "stderr", 300)],
     b"2026-12-15T05:15:43.500000000Z late\n2026-12-15T05:15:43.499999700Z early\n"
     b"2026-12-15T05:15:43.499999700Z earlier\n"),
    # With no entry before it, the write takes the clock's stamp.
    ([("first\n", "stderr", 300)], b"2026-12-15T05:15:43.500000000Z first\n"),
])
def test_an_output_stamped_back_is_stamped_before_the_entry_written_just_before_it(tmp_path, writes, body):
    async def scenario():
        async with node(tmp_path, {"logTick": 100}, Clock(BASE_NS + 500000000, BASE_NS + 800000000)) as n:
            for text, stream, back_ns in writes:
                n.run.write(text, stream, back_ns=back_ns)
            n.run.finish(0)
            return await n.read()

    assert asyncio.run(scenario()) == (200, body)


@needs_reader
@pytest.mark.parametrize("query, body", [
    ("?tailLines=1", b"three\n"),
    ("?tail=all", b"one\ntwo\nthree\n"),
    ("?limitBytes=6", b"one\ntw"),
    ("?sinceTime=2026-12-15T05:15:44Z", b"two\nthree\n"),
])
def test_the_query_is_read_as_the_kubelet_reads_it(tmp_path, query, body):
    async def scenario():
        async with node(tmp_path, {}, Clock(BASE_NS + 1, BASE_NS + 10 ** 9, BASE_NS + 2 * 10 ** 9)) as n:
            for line in ("one\n", "two\n", "three\n"):
                n.run.write(line)
            n.run.finish(0)
            return await n.read(query), await n.read("?tailLines=x")

    assert asyncio.run(scenario()) == ((200, body), (400, b'{"message": "Unable to decode query."}'))


@needs_reader
def test_a_followed_read_goes_on_until_the_container_ends(tmp_path):
    async def scenario():
        async with node(tmp_path) as n:
            resp = await n.kubelet.get(n.path("?follow=true"))
            assert resp.status == 200
            n.run.write("one\n")
            assert await resp.content.readline() == b"one\n"
            n.run.write("two")
            n.run.write("\n")
            assert await resp.content.readline() == b"two\n"
            n.run.finish(0)
            return await asyncio.wait_for(resp.read(), 10)

    assert asyncio.run(scenario()) == b""


@needs_reader
@pytest.mark.parametrize("sent_first, end_at, body", [
    (b"first\n", 9, b"first\nsec"),      # the read ends inside the next entry
    (b"first\n", 3, b"first\n"),        # more already sent: it ends at once
    (b"first\n", 6, b"first\n"),
])
def test_endlogs_ends_each_open_read_cleanly_after_so_many_bytes(tmp_path, sent_first, end_at, body):
    async def scenario():
        async with node(tmp_path) as n:
            resp = await n.kubelet.get(n.path("?follow=true"))
            n.run.write("first\n")
            assert await resp.content.readexactly(len(sent_first)) == sent_first
            assert (await n.action("endlogs", {"bytes": end_at}))["applied"] == 1
            n.run.write("second line\n")
            rest = await asyncio.wait_for(resp.read(), 10)     # a clean end: no payload error
            n.run.write("third\n")
            n.run.finish(0)
            return sent_first + rest, await n.read("?follow=true")

    ended, later = asyncio.run(scenario())
    assert ended == body
    assert later == (200, b"first\nsecond line\nthird\n")


@needs_reader
def test_cutlogs_drops_open_reads_and_holds_new_ones_until_resumelogs(tmp_path):
    async def scenario():
        async with node(tmp_path) as n:
            resp = await n.kubelet.get(n.path("?follow=true"))
            n.run.write("one\n")
            assert await resp.content.readline() == b"one\n"
            await n.action("cutlogs")
            with pytest.raises(aiohttp.ClientPayloadError):
                await asyncio.wait_for(resp.read(), 10)
            held = asyncio.ensure_future(n.read("?follow=true"))
            await asyncio.sleep(0.3)
            assert not held.done()
            n.run.write("two\n")
            n.run.finish(0)
            await n.action("resumelogs")
            return await asyncio.wait_for(held, 10)

    assert asyncio.run(scenario()) == (200, b"one\ntwo\n")


@needs_reader
@pytest.mark.parametrize("text, body", [
    # The real code paths: the runtime no longer knows the container (also with no text given);
    # its log file was collected.
    (None, rb"unable to retrieve container logs for containerd://ID"),
    ("unable to retrieve container logs for containerd://ID", rb"unable to retrieve container logs for containerd://ID"),
    ("failed to try resolving symlinks in path", rb'failed to try resolving symlinks in path "/\S+": lstat /\S+: '
                                                 rb"no such file or directory"),
    # Any other text is written as given.
    ("rpc error: code = Unavailable desc = connection error", rb"rpc error: code = Unavailable desc = connection error"),
])
def test_logerror_answers_the_next_reads_with_the_kubelets_error_in_a_200_body(tmp_path, text, body):
    async def scenario():
        async with node(tmp_path) as n:
            n.run.write("one\n")
            n.run.finish(0)
            error = {} if text is None else {"text": text.replace("ID", n.run.container_id.split("://")[1])}
            assert await n.action("logerror", dict(error, reads=2)) == {"reads": 2}
            return n.run.container_id, [await n.read("?follow=true") for _ in range(3)]

    container_id, reads = asyncio.run(scenario())
    body = body.replace(b"containerd://ID", container_id.encode())
    for status, answer in reads[:2]:
        assert status == 200 and re.fullmatch(body, answer), answer
    assert reads[2] == (200, b"one\n")


class StatusPipe:
    """The container's status file made a named pipe: each ContainerStatus of the reader waits
    until the test answers it, so that the test knows where the reader is (at the start of its wait
    for the next change of the log, before it takes the events that came meanwhile)."""

    def __init__(self, path):
        self.path = path
        self._fresh_pipe()

    def _fresh_pipe(self):
        tmp = self.path + ".fifo"
        os.mkfifo(tmp)
        os.replace(tmp, self.path)

    async def asked(self):
        """Waits until the reader asks for the status; the pipe's writing end, for this one read
        (the path has a new pipe for the next)."""
        deadline = asyncio.get_event_loop().time() + 10
        while True:
            try:
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO:       # no reader yet
                    raise
            assert asyncio.get_event_loop().time() < deadline, "the reader did not ask for the status"
            await asyncio.sleep(0.005)
        self._fresh_pipe()
        os.set_blocking(fd, True)
        return fd

    @staticmethod
    def reply(fd, state, log_path):
        os.write(fd, json.dumps({"state": state, "logPath": log_path}).encode())
        os.close(fd)

    async def answer(self, state, log_path):
        self.reply(await self.asked(), state, log_path)

    def close(self, state, log_path):
        """The status is a file again."""
        with open(self.path + ".tmp", "w") as f:
            json.dump({"state": state, "logPath": log_path}, f)
        os.replace(self.path + ".tmp", self.path)


async def watching(n):
    """Waits until the pod's open read watches its log file."""
    inode = os.stat(n.run.cri.path).st_ino
    await wait_for(lambda: any(inode in inotify_watches(s.process.pid)
                               for s in n.agent.node_logs.streams.get(n.run.name, ()) if s.process))


@needs_reader
@pytest.mark.parametrize("reopen", [True, False])
def test_a_followed_read_of_1_20_goes_on_into_the_new_file_found_at_the_rename(tmp_path, reopen):
    """The reader of 1.20 takes a rename of its file as a new file at its path (the "recreated"
    path of its wait): it opens the path again and reads the new file from its start, without
    reading what came into the renamed file since its last read: those writes are lost, with no
    sign of it. The node agent's rotation ("rotate": the new file in the same step, or
    "reopenSeconds" later) and its control wait until the read watches the file."""
    async def scenario():
        async with node(tmp_path) as n:
            resp = await n.kubelet.get(n.path("?follow=true"))
            n.run.write("one\n")
            assert await resp.content.readline() == b"one\n"
            await watching(n)
            pipe = StatusPipe(n.run.cri.status_path)
            fd = await pipe.asked()           # the reader waits for the status, then for events
            n.run.cri.rotate(reopen)
            if not reopen:
                n.run.write("late\n")         # still into the renamed file
                n.run.cri.reopen()
            n.run.write("two\n")
            pipe.reply(fd, "running", n.run.cri.path)
            assert await asyncio.wait_for(resp.content.readline(), 10) == b"two\n"
            await pipe.answer("exited", n.run.cri.path)
            pipe.close("exited", n.run.cri.path)
            return await asyncio.wait_for(resp.read(), 10)

    assert asyncio.run(scenario()) == b""


@needs_reader
def test_a_followed_read_of_1_20_stays_silent_when_the_new_file_comes_after_it_looked(tmp_path):
    """When the reader takes the rename before the runtime has opened the new file, it finds no
    file, goes back to the renamed one, and never looks at the path again: what the container
    writes after the reopen never arrives, and the read ends cleanly once the container has ended.
    A read begun later starts at the new file."""
    async def scenario():
        async with node(tmp_path) as n:
            resp = await n.kubelet.get(n.path("?follow=true"))
            n.run.write("one\n")
            assert await resp.content.readline() == b"one\n"
            await watching(n)
            pipe = StatusPipe(n.run.cri.status_path)
            fd = await pipe.asked()
            n.run.cri.rotate(reopen=False)
            n.run.write("late\n")
            pipe.reply(fd, "running", n.run.cri.path)
            assert await asyncio.wait_for(resp.content.readline(), 10) == b"late\n"
            # The reader has taken the rename (and found no file) once it asks again.
            await pipe.answer("running", n.run.cri.path)
            n.run.cri.reopen()
            n.run.write("two\n")
            for _ in range(3):                # a write, then its forced checks every second
                await pipe.answer("running", n.run.cri.path)
            await pipe.answer("exited", n.run.cri.path)
            pipe.close("exited", n.run.cri.path)
            return await asyncio.wait_for(resp.read(), 10), await n.read("?timestamps=false")

    assert asyncio.run(scenario()) == (b"", (200, b"two\n"))


@needs_reader
@pytest.mark.parametrize("change", ["chmod", "utime"])
def test_a_followed_read_of_1_20_serves_its_file_again_when_the_files_attributes_change(tmp_path, change):
    """The reader of 1.20 takes a change of its file's attributes (inotify's IN_ATTRIB, fsnotify's
    Chmod: a chmod, a chown, a new modification time, a new link count) as a new file at its path,
    as it takes a rename: it opens the path again and reads it from the start. The path still holds
    the same file, so the read serves every entry of it again, in the same answer, then goes on.
    (A rotation whose reopen fails can do the same: the kubelet renames the file back.)"""
    async def scenario():
        async with node(tmp_path) as n:
            resp = await n.kubelet.get(n.path("?follow=true"))
            n.run.write("one\n")
            n.run.write("two\n")
            assert await resp.content.readline() == b"one\n"
            assert await resp.content.readline() == b"two\n"
            await watching(n)
            if change == "chmod":
                os.chmod(n.run.cri.path, 0o640)
            else:
                os.utime(n.run.cri.path)
            again = [await asyncio.wait_for(resp.content.readline(), 10) for _ in range(2)]
            n.run.write("three\n")
            later = await asyncio.wait_for(resp.content.readline(), 10)
            n.run.finish(0)
            return again, later, await asyncio.wait_for(resp.read(), 10)

    assert asyncio.run(scenario()) == ([b"one\n", b"two\n"], b"three\n", b"")


@needs_reader
@pytest.mark.parametrize("body, followed", [
    # the new file in the same step: the read goes on into it
    ({"rotation": "exchange"}, b"one\ntwo\n"),
    # the runtime's reopen after the rename (a second later here, so that the read surely looks in
    # between): the read stays on the renamed file
    ({"reopenSeconds": 1}, b"one\n"),
])
def test_rotate_waits_for_the_reads_and_a_read_begun_after_it_starts_at_the_new_file(tmp_path, body, followed):
    async def scenario():
        async with node(tmp_path) as n:
            resp = await n.kubelet.get(n.path("?follow=true"))
            n.run.write("one\n")
            await n.action("rotate", body)
            n.run.write("two\n")
            n.run.finish(0)
            return await asyncio.wait_for(resp.read(), 10), await n.read("?timestamps=false"), n.run.cri.rotated

    got, later, rotated = asyncio.run(scenario())
    assert got == followed
    assert later == (200, b"two\n") and len(rotated) == 1


@pytest.mark.parametrize("script, message", [
    ({"logZone": "CET"}, "logZone"),
    ({"logZone": "+1:00"}, "logZone"),
    ({"logZone": "+24:00"}, "logZone"),
    ({"logZone": "-05:60"}, "logZone"),
    ({"logTick": 0}, "logTick"),
    ({"logTick": "100"}, "logTick"),
    ({"logRuntime": "docker"}, "logRuntime"),
])
def test_log_keys_that_no_runtime_has_are_refused(script, message):
    with pytest.raises(ValueError, match=message):
        check_script(script)


def test_log_keys_given_as_null_take_their_defaults(tmp_path):
    # As in the simulated cluster: a null key is one not given.
    script = {"logZone": None, "logTick": None, "logRuntime": None}
    check_script(script)
    log = RuntimeLog(str(tmp_path / "c"), str(tmp_path / "status.json"), script, Clock(BASE_NS + 123456789))
    log.append("a\nb")
    assert (log.tick, log.runtime) == (1, "cri-o")
    with open(log.path, "rb") as f:
        assert f.read() == b"2026-12-15T05:15:43.123456789Z stdout F a\n2026-12-15T05:15:43.12345679Z stdout P b\n"


@pytest.mark.parametrize("rotation", ["reopen", "exchange"])
def test_rotation_renames_the_file_aside_and_opens_a_new_one(tmp_path, rotation):
    # Each entry takes 30 bytes and its "<stamp> stdout F " 31 in the file. As on a node, the
    # runtime opens the new file a moment after the rename, the writes of the meantime going into
    # the renamed file; or in the same step.
    async def scenario():
        log = RuntimeLog(str(tmp_path / "c"), str(tmp_path / "status.json"),
                         {"logMaxBytes": 100, "logRotation": rotation}, Clock())
        log.append("a" * 30 + "\n")
        assert not log.rotated
        log.append("b" * 30 + "\n")           # the file reaches the size: rotated after this write
        assert os.path.exists(log.path) == (rotation == "exchange")
        log.append("c\n")
        while log.reopening is not None:
            await asyncio.sleep(0.01)
        log.append("d\n")
        return log

    log = asyncio.run(scenario())
    assert len(log.rotated) == 1
    meantime = [b"c"] if rotation == "reopen" else []
    with open(log.rotated[0], "rb") as f:
        assert [l.split(b" ", 3)[3] for l in f.read().splitlines()] == [b"a" * 30, b"b" * 30] + meantime
    with open(log.path, "rb") as f:
        assert [l.split(b" ", 3)[3] for l in f.read().splitlines()] == [b"c"] * (not meantime) + [b"d"]
    assert runtime_stamp(BASE_NS + 10, "+01:00") == "2026-12-15T06:15:43.00000001+01:00"


@needs_reader
@pytest.mark.parametrize("path, body", [
    ("/_sim/jobs/job1/endlogs", {}),
    ("/_sim/jobs/job1/endlogs", {"bytes": -1}),
    ("/_sim/jobs/job1/endlogs", {"bytes": "10"}),
    ("/_sim/jobs/job1/logerror", {"text": 7}),
    ("/_sim/jobs/job1/logerror", {"reads": "2"}),
    ("/_sim/jobs/job1/rotate", {"reopenSeconds": -1}),
    ("/_sim/scripts/next", {"logZone": "UTC"}),
    ("/_sim/scripts/next", [{}, {"logTick": 0}]),
])
def test_log_controls_refuse_what_they_cannot_do_and_change_nothing(tmp_path, path, body):
    async def scenario():
        async with node(tmp_path) as n:
            n.run.write("one\n")
            resp = await n.control.post(path, json=body)
            n.run.finish(0)
            return resp.status, await resp.json(), n.agent.next_scripts, n.run.cri.rotated, await n.read("?follow=true")

    status, answer, queued, rotated, read = asyncio.run(scenario())
    assert status == 400 and answer["message"]
    assert (queued, rotated, read) == ([], [], (200, b"one\n"))
