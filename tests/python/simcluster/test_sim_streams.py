"""Watches, followed logs and pod metrics of the simulated cluster, with the
faults that tests can inject into them."""

import calendar
import json
import re
import threading
import time

import kubernetes.client as k
import pytest
from kubernetes import watch

from rawhttp import RawConnection, request
from simcluster import podlog
from test_sim_rest import JOBS, NS, job_object, post

PODS = "/api/v1/namespaces/quarvel/pods"


def open_watch(sim, query="watch=true", tls=False):
    conn = RawConnection(sim.https_url if tls else sim.http_url, sim.token, sim.ca_file)
    conn.send("GET", PODS + "?" + query)
    head = conn.read_head()
    return conn, head


def read_events(conn, head, count):
    events = []
    text = b""
    while len(events) < count:
        chunk = conn.read_chunk(head)
        if chunk is None:
            break
        text += chunk
        while b"\n" in text:
            line, text = text.split(b"\n", 1)
            events.append(json.loads(line))
    return events


def test_official_watch_follows_a_job_pod_through_its_phases(sim, kube):
    core, batch = k.CoreV1Api(kube), k.BatchV1Api(kube)
    seen = []
    w = watch.Watch()

    def follow():
        for event in w.stream(core.list_namespaced_pod, NS, timeout_seconds=5):
            pod = event["object"]
            seen.append((event["type"], pod.status.phase))
            if event["type"] == "DELETED":
                w.stop()
    t = threading.Thread(target=follow)
    t.start()
    sim.wait_for(sim.streams, what="watch open")
    batch.create_namespaced_job(NS, job_object())
    sim.wait_for_phase("job1", "Succeeded")
    pod = core.list_namespaced_pod(NS, label_selector="job-name=job1").items[0]
    core.delete_namespaced_pod(pod.metadata.name, NS, grace_period_seconds=0)
    t.join(10)
    assert not t.is_alive()
    phases = [p for _, p in seen]
    assert seen[0] == ("ADDED", "Pending") and seen[-1][0] == "DELETED"
    assert phases.index("Running") < phases.index("Succeeded")
    assert all(kind == "MODIFIED" for kind, _ in seen[1:-1])


def test_watch_is_chunked_one_event_per_line_and_replays_current_pods(sim):
    post(sim, JOBS, job_object())
    sim.wait_for_phase("job1", "Succeeded")
    conn, head = open_watch(sim, tls=True)
    try:
        assert head.status == 200 and head.headers["transfer-encoding"] == "chunked"
        assert head.headers["content-type"] == "application/json"
        first = read_events(conn, head, 1)[0]
        assert first["type"] == "ADDED"
        assert first["object"]["kind"] == "Pod" and first["object"]["apiVersion"] == "v1"
        assert first["object"]["status"]["phase"] == "Succeeded"
        assert head.chunks[0].endswith(b"\n") and head.chunks[0].count(b"\n") == 1
    finally:
        conn.close()


def test_watch_resumes_from_a_resource_version(sim, kube):
    core = k.CoreV1Api(kube)
    rv = core.list_namespaced_pod(NS).metadata.resource_version
    post(sim, JOBS, job_object())
    sim.wait_for_phase("job1", "Succeeded")
    conn, head = open_watch(sim, "watch=1&resourceVersion=%s&timeoutSeconds=1" % rv)
    try:
        events = read_events(conn, head, 100)
        assert head.final_chunk        # timeoutSeconds ends the watch cleanly
        assert events[0]["type"] == "ADDED"
        assert events[-1]["object"]["status"]["phase"] == "Succeeded"
        versions = [int(e["object"]["metadata"]["resourceVersion"]) for e in events]
        assert versions == sorted(versions) and versions[0] > int(rv)
    finally:
        conn.close()


def test_watch_with_selector_sees_only_matching_pods(sim):
    conn, head = open_watch(sim, "watch=true&labelSelector=job-name%3Djob2")
    try:
        post(sim, JOBS, job_object("job1"))
        post(sim, JOBS, job_object("job2"))
        event = read_events(conn, head, 1)[0]
        assert event["object"]["metadata"]["labels"]["job-name"] == "job2"
    finally:
        conn.close()


STREAM_FAULTS = [
    # (action, extra, what the reader sees)
    ("drop", {}, "final"),
    ("abort", {}, "eof"),
    ("error", {}, "error-event"),
    ("garbage", {}, "garbage"),
]


@pytest.mark.parametrize("action,extra,outcome", STREAM_FAULTS, ids=[f[0] for f in STREAM_FAULTS])
def test_watch_faults_on_open_streams(sim, action, extra, outcome):
    post(sim, JOBS, job_object())
    sim.wait_for_phase("job1", "Succeeded")
    conn, head = open_watch(sim)
    try:
        read_events(conn, head, 1)
        assert sim.stream_fault(stream="watch", action=action, **extra)["applied"] == 1
        rest = b""
        while True:
            chunk = conn.read_chunk(head)
            if chunk is None:
                break
            rest += chunk
            if outcome == "garbage":
                break
        if outcome == "final":
            assert head.final_chunk and not head.eof
        elif outcome == "eof":
            assert head.eof and not head.final_chunk
        elif outcome == "error-event":
            event = json.loads(rest)
            assert event["type"] == "ERROR" and event["object"]["code"] == 410
            assert event["object"]["reason"] == "Expired" and head.final_chunk
        else:
            with pytest.raises(ValueError):
                json.loads(rest)
    finally:
        conn.close()


def test_watch_split_coalesce_and_truncate(sim):
    conn, head = open_watch(sim, "watch=true&labelSelector=job-name%3Djob1")
    try:
        sim.stream_fault(stream="watch", action="split", pieces=3)
        post(sim, JOBS, job_object("job1"))
        pieces = [conn.read_chunk(head) for _ in range(3)]
        assert not pieces[0].endswith(b"\n") and pieces[2].endswith(b"\n")
        assert json.loads(b"".join(pieces))["type"] == "ADDED"
    finally:
        conn.close()
    conn, head = open_watch(sim, "watch=true&labelSelector=job-name%3Djob2")
    try:
        sim.stream_fault(stream="watch", action="coalesce", events=2, resource="pods")
        post(sim, JOBS, job_object("job2"))
        chunk = conn.read_chunk(head)
        assert chunk.count(b"\n") == 2
        assert [json.loads(line)["type"] for line in chunk.splitlines()] == ["ADDED", "MODIFIED"]
        sim.stream_fault(stream="watch", action="truncate")
        while conn.read_chunk(head) is not None:
            pass
        assert head.eof and not head.final_chunk
    finally:
        conn.close()


def test_a_watch_whose_client_went_away_is_closed(sim):
    conn, head = open_watch(sim)
    assert len(sim.streams()) == 1
    conn.close()
    sim.wait_for(lambda: not sim.streams(), what="stream closed")


def test_next_stream_fault_applies_to_the_next_watch(sim):
    sim.stream_fault(stream="watch", action="drop", next=True)
    conn, head = open_watch(sim)
    try:
        assert conn.read_chunk(head) is None and head.final_chunk
    finally:
        conn.close()
    conn, head = open_watch(sim, "watch=true&timeoutSeconds=1")
    try:
        start = time.monotonic()
        assert conn.read_chunk(head) is None
        assert time.monotonic() - start > 0.5
    finally:
        conn.close()


def test_a_silent_watch_sends_its_headers_and_then_nothing(sim, kube):
    # Not the pods it replays, nor the end that its time-out asks for: a hung proxy or server.
    k.BatchV1Api(kube).create_namespaced_job(NS, job_object())
    sim.wait_for_phase("job1", "Succeeded")
    sim.stream_fault(stream="watch", action="silent", next=True)
    conn, head = open_watch(sim, "watch=true&timeoutSeconds=1")
    try:
        assert head.status == 200
        conn.sock.settimeout(1.5)
        with pytest.raises(OSError):
            conn.read_chunk(head)
    finally:
        conn.close()
    sim.wait_for(lambda: not sim.streams(), what="the silent watch closed after its client left")


def test_request_faults_answer_status_then_recover(sim, kube):
    sim.fault(path=PODS, query="watch", action="status", status=500, count=2)
    for _ in range(2):
        resp = request(sim, "GET", PODS + "?watch=true")
        assert resp.status == 500 and json.loads(resp.body)["reason"] == "InternalError"
        assert "content-length" in resp.headers
    assert request(sim, "GET", PODS).status == 200     # no "watch" in the query: not matched
    sim.fault(path=JOBS, method="GET", action="status", status=410, count=1)
    resp = request(sim, "GET", JOBS)
    assert resp.status == 410 and json.loads(resp.body)["code"] == 410
    assert request(sim, "GET", JOBS).status == 200
    assert sim.call("GET", "/faults")["requests"] == [f for f in sim.call("GET", "/faults")["requests"]
                                                      if f["path"] == PODS]


def test_request_faults_stall_reset_and_cut(sim):
    sim.fault(path=JOBS, action="stall", seconds=0.3)
    start = time.monotonic()
    assert request(sim, "GET", JOBS).status == 200
    assert time.monotonic() - start >= 0.3
    sim.fault(path=JOBS, action="reset")
    with pytest.raises((EOFError, ConnectionError)):
        request(sim, "GET", JOBS)
    sim.fault(path=JOBS, action="cut")
    conn = RawConnection(sim.http_url, sim.token)
    try:
        conn.send("GET", JOBS)
        head = conn.read_head()
        length = int(head.headers["content-length"])
        with pytest.raises(EOFError):
            conn._exact(length)
        assert 0 < len(conn.buf) < length
    finally:
        conn.close()


def test_followed_log_streams_output_and_ends_with_the_container(sim, kube):
    core, batch = k.CoreV1Api(kube), k.BatchV1Api(kube)
    sim.next_script(output=["one\n", "two\n", {"after": 0.2, "text": "three\n"}], hold="running")
    batch.create_namespaced_job(NS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    resp = core.read_namespaced_pod_log(pod, NS, follow=True, _preload_content=False)
    received = []
    done = threading.Event()

    def reader():
        for piece in resp.stream(64):
            received.append(piece)
        done.set()
    threading.Thread(target=reader, daemon=True).start()
    sim.wait_for(lambda: b"three" in b"".join(received), what="three")
    assert not done.is_set()
    sim.job_action("job1", "output", text="four\n")
    sim.job_action("job1", "finish", exitCode=0)
    assert done.wait(5)
    assert b"".join(received) == b"one\ntwo\nthree\nfour\n"
    assert resp.headers["Transfer-Encoding"] == "chunked"
    # Afterwards the whole log comes at once and ends.
    assert core.read_namespaced_pod_log(pod, NS) == "one\ntwo\nthree\nfour\n"


def test_log_of_a_waiting_container_is_refused(sim):
    sim.next_script(hold="pending")
    post(sim, JOBS, job_object())
    pod = sim.wait_for(lambda: [p["name"] for p in sim.job_info("job1")["pods"] if "nodeName" in json.loads(
        request(sim, "GET", PODS + "/" + p["name"]).body)["spec"]], what="pod bound")[0]
    resp = request(sim, "GET", PODS + "/%s/log?follow=true" % pod)
    body = json.loads(resp.body)
    assert resp.status == 400 and "is waiting to start: ContainerCreating" in body["message"]
    assert "content-length" in resp.headers
    assert request(sim, "GET", PODS + "/nope/log?follow=true").status == 404


def test_log_chunks_are_one_per_output_piece(sim):
    # The pieces are written once the log is followed: written before, they would be one chunk.
    sim.next_script(output=[], hold="running")
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    conn = RawConnection(sim.http_url, sim.token)
    try:
        conn.send("GET", PODS + "/%s/log?follow=true" % pod)
        head = conn.read_head()
        assert head.headers["content-type"] == "text/plain"
        chunks = []
        for piece in ("a\n", "b\nc\n"):
            sim.job_action("job1", "output", text=piece)
            chunks.append(conn.read_chunk(head))
        assert b"".join(chunks) == b"a\nb\nc\n" and chunks[-1] == b"b\nc\n"
        sim.stream_fault(stream="log", pod=pod, action="abort")
        assert conn.read_chunk(head) is None and head.eof and not head.final_chunk
    finally:
        conn.close()


def test_metrics_answer_404_until_the_pod_has_run_a_while(sim):
    # Long enough for the first request to come before it on a loaded machine.
    sim.next_script(hold="running", metricsDelaySeconds=1.5, cpu="250000000n", memory="20480Ki", window="1m0s")
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    path = "/apis/metrics.k8s.io/v1beta1/namespaces/quarvel/pods/" + pod
    early = request(sim, "GET", path)
    assert early.status == 404 and json.loads(early.body)["reason"] == "NotFound"
    metrics = sim.wait_for(lambda: request(sim, "GET", path).status == 200 and
                           json.loads(request(sim, "GET", path).body), what="metrics")
    assert metrics["kind"] == "PodMetrics" and metrics["window"] == "1m0s"
    usage = metrics["containers"][0]["usage"]
    assert usage == {"cpu": "250000000n", "memory": "20480Ki"}
    assert metrics["containers"][0]["name"] == "job1-container"
    sim.job_action("job1", "finish", exitCode=0)
    assert request(sim, "GET", path).status == 404


@pytest.mark.parametrize("action", ["split", "truncate"])
def test_a_data_fault_on_an_idle_log_waits_for_output_and_the_cluster_keeps_answering(sim, action):
    # An idle followed log: the fault waits for the next piece of output, and the simulated
    # cluster goes on answering meanwhile.
    sim.next_script(output=[], hold="running")
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    conn = RawConnection(sim.http_url, sim.token)
    try:
        conn.send("GET", PODS + "/%s/log?follow=true" % pod)
        head = conn.read_head()
        assert head.status == 200
        sim.wait_for(lambda: sim.streams(), what="log stream open")
        assert sim.stream_fault(stream="log", pod=pod, action=action, pieces=2)["applied"] == 1
        started = time.monotonic()
        assert sim.pod_info(pod)["state"] == "running"
        assert time.monotonic() - started < 10
        sim.pod_action(pod, "output", text="0123456789\n")
        if action == "split":
            assert conn.read_chunk(head) + conn.read_chunk(head) == b"0123456789\n"
        else:
            assert conn.read_chunk(head) is None and head.eof
    finally:
        conn.close()


def test_a_badly_framed_log_piece_ends_the_log(sim):
    # The next log opened sends its piece with a chunk-size line ended by a bare LF, then closes.
    sim.job_script("job1", output=["0123456789\n"], runSeconds=0.1)
    assert post(sim, JOBS, job_object("job1")).status == 201
    pod = sim.wait_for_phase("job1", "Succeeded")["name"]
    sim.stream_fault(stream="log", pod=pod, action="badframe", next=True)
    conn = RawConnection(sim.http_url, sim.token)
    try:
        conn.send("GET", PODS + "/%s/log?follow=true" % pod)
        head = conn.read_head()
        assert head.status == 200 and head.headers["transfer-encoding"] == "chunked"
        with pytest.raises(EOFError):
            while True:
                conn._fill()
        assert conn.buf == b"b\n0123456789\n\r\n"
    finally:
        conn.close()
    # the fault was for one stream only
    log = request(sim, "GET", PODS + "/" + pod + "/log?follow=true")
    assert log.final_chunk and log.body == b"0123456789\n"


def test_log_chunks_are_cut_at_any_byte(sim):
    # As the API server forwards in pieces of its copy buffer: chunk ends fall inside characters.
    text = "h\u00e9llo \u2713 \U0001F389\n"
    sim.job_script("job1", output=[text, text], outputInterval=0.01, runSeconds=0.1, logChunkBytes=5)
    assert post(sim, JOBS, job_object("job1")).status == 201
    pod = sim.wait_for_phase("job1", "Succeeded")["name"]
    log = request(sim, "GET", PODS + "/" + pod + "/log?follow=true")
    assert log.final_chunk and log.body.decode() == text + text
    assert [len(c) for c in log.chunks[:-1]] == [5] * (len(log.chunks) - 1)

    def whole(chunk):
        try:
            chunk.decode("utf-8")
            return True
        except UnicodeDecodeError:
            return False
    assert not all(whole(c) for c in log.chunks)


# The kubelet's stamp: Go's layout "2006-01-02T15:04:05.000000000Z07:00", nine digits of fraction
# always, in the runtime's zone.
KUBELET_STAMP = rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}(?:Z|[+-]\d\d:\d\d)"
STAMPED = re.compile(b"(" + KUBELET_STAMP + b") ")


def stamp_ns(stamp):
    """The nanoseconds of a kubelet's stamp."""
    text = stamp.decode() if isinstance(stamp, bytes) else stamp
    assert re.fullmatch(KUBELET_STAMP.decode(), text), text
    seconds = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))
    if text[29] != "Z":
        offset = int(text[30:32]) * 3600 + int(text[33:35]) * 60
        seconds -= offset if text[29] == "+" else -offset
    return seconds * 10 ** 9 + int(text[20:29])


def stamped_parts(body):
    """(stamp, text) of each stamped entry of a log read with timestamps, in order; text before
    the first stamp comes with None."""
    parts = STAMPED.split(body)
    out = [(None, parts[0])] if parts[0] else []
    return out + [(parts[i], parts[i + 1]) for i in range(1, len(parts), 2)]


def test_logs_with_time_stamps_since_a_time_and_across_rotated_files(sim):
    # As a kubelet: lines begin with their entry's RFC3339Nano stamp, sinceTime arrives in whole
    # seconds, a read starts in the current file and a followed one goes on into the next.
    sim.next_script(output=["a\nb\n", "c\n"], outputInterval=0.05, hold="running")
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "a\nb\nc\n", what="the output")
    log = request(sim, "GET", PODS + "/%s/log?timestamps=true" % pod).body.decode()
    stamped = [line.split(" ", 1) for line in log.splitlines()]
    assert [text for _, text in stamped] == ["a", "b", "c"]
    # each line is an entry of its own, stamped when the runtime took it
    assert stamp_ns(stamped[0][0]) < stamp_ns(stamped[1][0]) < stamp_ns(stamped[2][0])
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$", stamped[2][0])
    second = stamped[2][0][:19] + "Z"
    since = request(sim, "GET", PODS + "/%s/log?sinceTime=%s" % (pod, second + "0")).status
    assert since == 400
    after = request(sim, "GET", PODS + "/%s/log?sinceTime=%s" % (pod, stamped[2][0])).body.decode()
    assert after.endswith("c\n") and after == log_since(log, second)
    assert request(sim, "GET", PODS + "/%s/log?sinceTime=2999-01-01T00:00:00Z" % pod).body == b""

    # tailLines counts the runtime's entries from the current file's end, the first one stamped
    tail = request(sim, "GET", PODS + "/%s/log?timestamps=true&tailLines=1" % pod).body.decode()
    assert tail == log.splitlines(True)[-1]
    assert request(sim, "GET", PODS + "/%s/log?tailLines=2" % pod).body == b"b\nc\n"

    conn = RawConnection(sim.http_url, sim.token)
    try:
        conn.send("GET", PODS + "/%s/log?follow=true" % pod)
        head = conn.read_head()
        assert conn.read_chunk(head) == b"a\nb\nc\n"
        sim.job_action("job1", "rotate", rotation="exchange")
        sim.job_action("job1", "output", text="d\n")
        assert conn.read_chunk(head) == b"d\n"
    finally:
        conn.close()
    assert request(sim, "GET", PODS + "/%s/log" % pod).body == b"d\n"


def test_limit_bytes_counts_from_the_beginning_of_what_a_read_sends(sim):
    # As the kubelet's log writer: after tailLines and sinceTime, stamps included, the entry that
    # reaches the limit cut there, and the read ends, followed or not. The API server refuses a
    # limit below 1 as invalid PodLogOptions and one that is no number, before it looks for the pod.
    sim.next_script(output=["aaaa\nbbbb\ncccc\n"], hold="running", kubeletStamps="lines")
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "aaaa\nbbbb\ncccc\n", what="the output")
    log = request(sim, "GET", PODS + "/%s/log?timestamps=true" % pod).body
    assert request(sim, "GET", PODS + "/%s/log?limitBytes=7" % pod).body == b"aaaa\nbb"
    assert request(sim, "GET", PODS + "/%s/log?limitBytes=100" % pod).body == b"aaaa\nbbbb\ncccc\n"
    # (counted from the tail's first entry, its stamp included)
    assert request(sim, "GET", PODS + "/%s/log?timestamps=true&tailLines=2&limitBytes=40" % pod).body == \
        b"".join(log.splitlines(True)[1:])[:40]
    conn = RawConnection(sim.http_url, sim.token)
    try:
        conn.send("GET", PODS + "/%s/log?follow=true&limitBytes=17" % pod)
        head = conn.read_head()
        assert conn.read_chunk(head) == b"aaaa\nbbbb\ncccc\n"
        sim.job_action("job1", "output", text="dddd\n")
        assert conn.read_chunk(head) == b"dd"
        # (the followed read ends there, while the container runs on)
        assert conn.read_chunk(head) is None and head.final_chunk
    finally:
        conn.close()
    reply = request(sim, "GET", PODS + "/%s/log?limitBytes=0" % pod)
    assert reply.status == 422
    status = json.loads(reply.body)
    assert status["reason"] == "Invalid" and status["details"]["kind"] == "PodLogOptions"
    assert status["message"] == 'PodLogOptions "%s" is invalid: limitBytes: Invalid value: 0: must be greater ' \
        'than 0' % pod
    assert request(sim, "GET", PODS + "/nosuchpod/log?limitBytes=-1").status == 422
    assert request(sim, "GET", PODS + "/%s/log?limitBytes=x" % pod).status == 400


def test_a_followed_read_stays_on_the_file_renamed_by_the_rotation_of_a_node(sim):
    # The kubelet renames the file, the runtime reopens the path a moment later: the read looked at
    # the path in between, went back to the renamed file, reads it to its end and stays there, silent
    # while the container writes on, until the container ends. A new read begins at the new file, and
    # a tail of it comes from there too.
    sim.next_script(output=["a\n", "partial"], hold="running", kubeletStamps="entries")
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "a\npartial", what="the output")
    conn = RawConnection(sim.http_url, sim.token)
    try:
        conn.send("GET", PODS + "/%s/log?follow=true" % pod)
        head = conn.read_head()
        assert conn.read_chunk(head) == b"a\npartial"
        sim.job_action("job1", "rotate")
        sim.job_action("job1", "output", text=" line\n")
        sim.job_action("job1", "chmod")
        assert request(sim, "GET", PODS + "/%s/log" % pod).body == b" line\n"
        stamped = request(sim, "GET", PODS + "/%s/log?timestamps=true&tailLines=1" % pod).body
        assert stamped.endswith(b"Z  line\n")
        conn.sock.settimeout(0.5)
        with pytest.raises(TimeoutError):
            conn.read_chunk(head)
        conn.sock.settimeout(10)
        sim.job_action("job1", "finish", exitCode=0)
        assert conn.read_chunk(head) is None
    finally:
        conn.close()


@pytest.mark.parametrize("rule", ["entries", "lines"])
def test_a_followed_read_of_a_kubelet_before_1_26_serves_its_file_again_when_its_attributes_change(sim, rule):
    # Its fsnotify watch takes a chmod for a new file at the path: the current file again from its
    # beginning (sinceTime applied again), in the same answer, then on. A rotated file is not read
    # again; a later kubelet is left as it was.
    sim.next_script(output=["old\n"], hold="running", kubeletStamps=rule)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "old\n", what="the output")
    sim.job_action("job1", "rotate")
    sim.job_action("job1", "output", text="one\n")
    sim.job_action("job1", "output", text="two")
    conn, head = open_log(sim, pod)
    try:
        first = read_until(conn, head, b"two")
        sim.job_action("job1", "chmod")
        sim.job_action("job1", "output", text="three\n")
        body = read_until(conn, head, b"three\n")
    finally:
        conn.close()
    assert [text for _, text in stamped_parts(first)] == [b"one\n", b"two"]
    again = first if rule == "entries" else b""
    assert body == first + again + body[len(first) + len(again):]
    assert [text for _, text in stamped_parts(body[len(first) + len(again):])] == [b"three\n"]


def log_since(log, second):
    return "".join(line.split(" ", 1)[1] + "\n" for line in log.splitlines() if line[:19] + "Z" >= second)


@pytest.mark.parametrize("rule", ["entries", "lines"])
def test_the_runtime_logs_partial_entries_and_the_kubelet_stamps_them_by_its_rule(sim, rule):
    # A line longer than the split size is cut into partial entries of that many bytes, and what
    # a write leaves after its last line feed is an entry of its own. A kubelet before 1.26
    # stamps every entry, a later one the entries that begin lines.
    pieces = ["0123456789abcdefghijKLM\n", "step 10%", " 20%", " done\n"]
    sim.next_script(output=pieces, outputInterval=0.01, hold="running", logSplitBytes=10, kubeletStamps=rule)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "".join(pieces), what="the output")
    body = request(sim, "GET", PODS + "/%s/log?timestamps=true" % pod).body
    parts = stamped_parts(body)
    if rule == "entries":
        assert [text for _, text in parts] == [b"0123456789", b"abcdefghij", b"KLM\n", b"step 10%", b" 20%",
                                                b" done\n"]
    else:
        assert [text for _, text in parts] == [b"0123456789abcdefghijKLM\n", b"step 10% 20% done\n"]
    stamps = [stamp_ns(stamp) for stamp, _ in parts]
    assert None not in stamps and stamps == sorted(stamps)
    # a tail's first entry is stamped under either rule, though it goes on a line (the kubelet
    # begins every read at a new line)
    tail = stamped_parts(request(sim, "GET", PODS + "/%s/log?timestamps=true&tailLines=2" % pod).body)
    assert [text for _, text in tail] == ([b" 20%", b" done\n"] if rule == "entries" else [b" 20% done\n"])
    assert tail[0][0] is not None and stamp_ns(tail[0][0]) == stamps[-2 if rule == "entries" else -1] or \
        rule == "lines" and stamp_ns(tail[0][0]) >= stamps[-1]
    # without time stamps the log is the container's text
    assert request(sim, "GET", PODS + "/%s/log" % pod).body == "".join(pieces).encode()


@pytest.mark.parametrize("rule", ["entries", "lines"])
def test_stderr_stamped_before_stdout_and_since_time_entry_by_entry(sim, rule):
    # The runtime stamps stdout and stderr on their own: an entry can be stamped before the one
    # written just before it. sinceTime leaves out each entry stamped before it, wherever it
    # stands, and with the later rule the rest of a line whose beginning was left out comes
    # without a stamp.
    sim.next_script(output=[{"after": 0, "text": "a\n"},
                            {"after": 0, "text": "b\n", "stream": "stderr", "stampBackNs": 500},
                            {"after": 0, "text": "begun ", "stampBackNs": 3 * 10 ** 9},
                            {"after": 0, "text": "ended\n"}],
                    hold="running", kubeletStamps=rule)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "a\nb\nbegun ended\n", what="the output")
    parts = stamped_parts(request(sim, "GET", PODS + "/%s/log?timestamps=true" % pod).body)
    assert [text for _, text in parts] == ([b"a\n", b"b\n", b"begun ", b"ended\n"] if rule == "entries" else
                                           [b"a\n", b"b\n", b"begun ended\n"])
    a, b, begun = (stamp_ns(stamp) for stamp, _ in parts[:3])
    assert b == a - 500 and begun == b - 3 * 10 ** 9

    # Since the second of "b": "begun ", stamped before it, is left out though "ended" after it is
    # not; with the later rule "ended" then comes without a stamp, as the rest of a line.
    since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(b // 10 ** 9))
    parts = stamped_parts(request(sim, "GET", PODS + "/%s/log?timestamps=true&sinceTime=%s" % (pod, since)).body)
    assert [text for _, text in parts] == ([b"a\n", b"b\n", b"ended\n"] if rule == "entries" else
                                           [b"a\n", b"b\nended\n"])


def test_a_log_rotates_at_its_size_and_a_proxy_cuts_it_when_idle(sim):
    sim.next_script(output=["12345\n", "6\n", "78\n"], outputInterval=0.02, hold="running", logMaxBytes=6)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "12345\n6\n78\n", what="the output")
    assert request(sim, "GET", PODS + "/%s/log" % pod).body == b"6\n78\n"

    sim.call("PUT", "/streams/idlecut", {"stream": "log", "seconds": 0.2})
    conn = RawConnection(sim.http_url, sim.token)
    try:
        started = time.monotonic()
        conn.send("GET", PODS + "/%s/log?follow=true" % pod)
        head = conn.read_head()
        assert conn.read_chunk(head) == b"6\n78\n"
        assert conn.read_chunk(head) is None and head.eof and not head.final_chunk
        assert 0.15 < time.monotonic() - started < 10
    finally:
        conn.close()


def test_a_refusal_can_ask_to_be_retried_after_a_delay(sim):
    sim.fault(path=PODS, match="exact", action="status", status=503, retryAfter=3)
    resp = request(sim, "GET", PODS)
    assert resp.status == 503 and resp.headers["retry-after"] == "3"
    assert json.loads(resp.body)["reason"] == "ServiceUnavailable"


@pytest.mark.parametrize("ns,zone,kubelet,runtime", [
    (1797311743 * 10 ** 9 + 100000000, "Z", "2026-12-15T05:15:43.100000000Z", "2026-12-15T05:15:43.1Z"),
    (1797311743 * 10 ** 9 + 200000000, "+01:00", "2026-12-15T06:15:43.200000000+01:00",
     "2026-12-15T06:15:43.2+01:00"),
    (1797311743 * 10 ** 9, "-03:30", "2026-12-15T01:45:43.000000000-03:30", "2026-12-15T01:45:43-03:30"),
    (1797311743 * 10 ** 9 + 7, "+00:00", "2026-12-15T05:15:43.000000007Z", "2026-12-15T05:15:43.000000007Z"),
    # a zone across midnight
    (1797292799 * 10 ** 9 + 999999990, "+05:45", "2026-12-15T05:44:59.999999990+05:45",
     "2026-12-15T05:44:59.99999999+05:45"),
])
def test_the_kubelet_writes_stamps_in_its_fixed_form_the_runtime_in_rfc3339nano(ns, zone, kubelet, runtime):
    assert (podlog.kubelet_stamp(ns, zone), podlog.runtime_stamp(ns, zone)) == (kubelet, runtime)
    assert stamp_ns(kubelet) == ns


LOG_CLOCKS = [
    # (logZone, logTick, rule)
    ("Z", 1, "entries"),
    ("+01:00", 100, "entries"),
    ("-03:30", 1000, "lines"),
    ("Z", 100000000, "entries"),
    ("+05:45", 100000000, "lines"),
]


@pytest.mark.parametrize("zone,tick,rule", LOG_CLOCKS, ids=["%s-%s-%s" % c for c in LOG_CLOCKS])
def test_stamps_follow_the_runtimes_zone_and_clock_under_both_rules(sim, zone, tick, rule):
    # The runtime's clock ticks in `tick` ns and it writes its stamps in its zone; the kubelet
    # writes them again with nine digits, trailing zeros kept, in that zone, by its rule.
    pieces = ["0123456789abcdefghijKLM\n", "step 10%", " 20%", " done\n"] + ["line %d\n" % i for i in range(6)]
    sim.next_script(output=pieces, outputInterval=0.01, hold="running", logSplitBytes=10, kubeletStamps=rule,
                    logZone=zone, logTick=tick)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "".join(pieces), what="the output")
    before = time.time_ns()
    body = request(sim, "GET", PODS + "/%s/log?timestamps=true" % pod).body
    parts = stamped_parts(body)
    assert b"".join(text for _, text in parts) == "".join(pieces).encode()
    assert len(parts) == (12 if rule == "entries" else 8)
    stamps = [stamp for stamp, _ in parts]
    assert all(s.decode().endswith(zone if zone != "+00:00" else "Z") for s in stamps), stamps
    values = [stamp_ns(s) for s in stamps]
    assert values == sorted(values) and all(v % tick == 0 for v in values), stamps
    assert before - 30 * 10 ** 9 < values[0] and values[-1] < before + 10 ** 9
    if tick == 100000000:
        assert all(s[21:29] == b"00000000" for s in stamps)
    # sinceTime in any zone names the same moment
    last = values[-1] // 10 ** 9 * 10 ** 9
    since = podlog.runtime_stamp(last, "+02:00")
    body = request(sim, "GET", PODS + "/%s/log?timestamps=true&sinceTime=%s" % (pod, since.replace("+", "%2B"))).body
    assert [stamp_ns(s) for s, _ in stamped_parts(body) if s] == [v for v in values if v >= last]


def test_the_log_clock_keys_are_checked(sim):
    for script in ({"logZone": "CET"}, {"logZone": "+1:00"}, {"logTick": 0}, {"logTick": "100"}):
        with pytest.raises(RuntimeError, match="400"):
            sim.next_script(**script)
        with pytest.raises(RuntimeError, match="400"):
            sim.set_defaults(**script)
    assert sim.call("GET", "/defaults")["logTick"] == 1


def test_entries_can_share_a_stamp(sim):
    # stampBackNs 0: stamped as the entry logged just before it (stdout and stderr alike, or a
    # clock that did not tick between two lines).
    sim.next_script(output=["a\n", {"after": 0, "text": "b\n", "stream": "stderr", "stampBackNs": 0},
                            {"after": 0, "text": "c\n", "stampBackNs": 0}], hold="running", logTick=100)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "a\nb\nc\n", what="the output")
    sim.job_action("job1", "output", text="d\n")
    sim.job_action("job1", "output", text="e\n", stream="stderr", stampBackNs=0)
    parts = stamped_parts(request(sim, "GET", PODS + "/%s/log?timestamps=true" % pod).body)
    assert [text for _, text in parts] == [b"a\n", b"b\n", b"c\n", b"d\n", b"e\n"]
    a, b, c, d, e = (stamp_ns(stamp) for stamp, _ in parts)
    assert a == b == c < d == e


def open_log(sim, pod, query="follow=true&timestamps=true"):
    conn = RawConnection(sim.http_url, sim.token)
    conn.send("GET", PODS + "/%s/log?%s" % (pod, query))
    return conn, conn.read_head()


def read_until(conn, head, ending):
    while not head.body.endswith(ending):
        assert conn.read_chunk(head) is not None, head.body
    return head.body


def read_to_end(conn, head):
    while conn.read_chunk(head) is not None:
        pass
    return head.body


STAMP_BYTES = len("2026-12-15T05:15:43.100000000Z ")
END_POINTS = [
    # (where the read ends in the second entry, bytes after the first one, chunk size)
    ("inside its stamp", 10, 0),
    ("just before the space after its stamp", STAMP_BYTES - 1, 0),
    ("right after its stamp", STAMP_BYTES, 7),
    ("inside its text", STAMP_BYTES + 3, 0),
    ("at its end", STAMP_BYTES + len("second line\n"), 5),
]


@pytest.mark.parametrize("where,after_first,chunk", END_POINTS, ids=[p[0] for p in END_POINTS])
def test_endlogs_ends_each_open_read_cleanly_at_its_byte(sim, where, after_first, chunk):
    # As the API server does when its link to the kubelet breaks: the answer ends with its final
    # chunk, wherever the kubelet's stream stood, while the container runs on.
    sim.next_script(output=["first\n"], hold="running", logChunkBytes=chunk, logTick=100)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "first\n", what="the output")
    conn, head = open_log(sim, pod)
    try:
        assert len(read_until(conn, head, b" first\n")) == STAMP_BYTES + len("first\n")
        end = STAMP_BYTES + len("first\n") + after_first
        assert sim.end_logs("job1", end) == 1
        sim.job_action("job1", "output", text="second line\n")
        whole = request(sim, "GET", PODS + "/%s/log?timestamps=true" % pod).body
        assert read_to_end(conn, head) == whole[:end] and head.final_chunk
    finally:
        conn.close()
    assert sim.job_info("job1")["pods"][0]["state"] == "running"
    # a read opened later is served in full, and follows on
    conn, head = open_log(sim, pod)
    try:
        assert read_until(conn, head, b"second line\n") == whole
        sim.job_action("job1", "output", text="third\n")
        assert read_until(conn, head, b" third\n")[len(whole):][STAMP_BYTES:] == b"third\n"
    finally:
        conn.close()


def test_endlogs_counts_from_each_reads_start(sim):
    # A read that has sent more ends at once; a read without stamps counts its own bytes.
    sim.next_script(output=["first\n"], hold="running")
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "first\n", what="the output")
    early, later = open_log(sim, pod, "follow=true"), None
    try:
        assert read_until(*early, b"first\n") == b"first\n"
        sim.job_action("job1", "output", text="second\n")
        assert read_until(*early, b"second\n") == b"first\nsecond\n"
        later = open_log(sim, pod)
        assert len(read_until(*later, b" second\n")) == 2 * STAMP_BYTES + 13
        assert sim.end_logs("job1", 16) == 2
        assert read_to_end(*later) == later[1].body and later[1].final_chunk
        sim.job_action("job1", "output", text="third\n")
        assert read_to_end(*early) == b"first\nsecond\nthi" and early[1].final_chunk
    finally:
        early[0].close()
        if later is not None:
            later[0].close()
    assert sim.end_logs("job1", 0) == 0
    with pytest.raises(RuntimeError, match="400"):
        sim.job_action("job1", "endlogs", bytes=-1)


def test_logerror_answers_200_with_the_kubelets_error_text_only(sim):
    # The kubelet commits its 200 before it reads the log and writes an error met then as bare
    # text: no stamp, no line feed.
    sim.next_script(output=["hello\n"], hold="running")
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "hello\n", what="the output")
    container_id = sim.kube("GET", PODS + "/" + pod)[1]["status"]["containerStatuses"][0]["containerID"]
    assert re.fullmatch("containerd://[0-9a-f]{64}", container_id)
    sim.log_error("job1", reads=2)
    for query in ("follow=true&timestamps=true", "timestamps=true&sinceTime=2000-01-01T00:00:00Z"):
        resp = request(sim, "GET", PODS + "/%s/log?%s" % (pod, query))
        assert (resp.status, resp.headers["transfer-encoding"], resp.final_chunk) == (200, "chunked", True)
        assert resp.body == b"unable to retrieve container logs for " + container_id.encode()
    assert request(sim, "GET", PODS + "/%s/log" % pod).body == b"hello\n"

    text = 'failed to try resolving symlinks in path "/var/log/pods/quarvel_%s/c/0.log": lstat: no such file' % pod
    sim.log_error("job1", text=text)
    assert request(sim, "GET", PODS + "/%s/log?follow=true" % pod).body == text.encode()
    sim.log_error("job1", reads=3)
    sim.log_error("job1", reads=0)
    assert request(sim, "GET", PODS + "/%s/log" % pod).body == b"hello\n"
    with pytest.raises(RuntimeError, match="400"):
        sim.job_action("job1", "logerror", reads="x")


def test_the_runtime_stamps_each_entry_by_its_clock_as_far_as_it_has_ticked():
    # Entries taken within one tick share a stamp; a stream's stamps never go back, even when the
    # clock does; the other stream is stamped on its own.
    readings = iter([1999, 2001, 2999, 3000, 1500, 1500, 5000, 5100])
    log = podlog.ContainerLog(split_bytes=4, tick=1000, clock=lambda: next(readings))
    log.append("abcdefgh\n")                  # 1999, 2001 (two entries: "abcd", "efgh\n")
    log.append("x\n")                         # 2999
    log.append("y\n")                         # 3000
    log.append("z\n")                         # 1500: the clock went back
    log.append("e\n", stream="stderr")        # 1500
    log.append("f\n", stream="stderr", back_ns=0)
    log.append("g\n")                         # 5000
    stamps = [(e.stream, e.text, e.stamp) for write in log.writes for e in write]
    assert stamps == [("stdout", b"abcd", 1000), ("stdout", b"efgh\n", 2000), ("stdout", b"x\n", 2000),
                      ("stdout", b"y\n", 3000), ("stdout", b"z\n", 3000), ("stderr", b"e\n", 1000),
                      ("stderr", b"f\n", 1000), ("stdout", b"g\n", 5000)]


@pytest.mark.parametrize("write, entries", [
    # a carriage return is the container's text: a progress line is one entry
    (b"10%\r20%\r100%\n", [(b"10%\r20%\r100%\n", False)]),
    (b"done\r\n", [(b"done\r\n", False)]),
    (b"a\nb", [(b"a\n", False), (b"b", True)]),
    (b"aaaaa\n", [(b"aa", True), (b"aa", True), (b"a\n", False)]),
])
def test_the_runtime_ends_entries_at_line_feeds_only(write, entries):
    assert podlog.split_entries(write, 2 if write.startswith(b"aaaaa") else podlog.SPLIT_BYTES) == entries


@pytest.mark.parametrize("rule", ["entries", "lines"])
def test_a_tail_that_begins_inside_a_line_is_stamped_at_its_first_entry(sim, rule):
    # The kubelet's ReadLogs begins every read as at a new line: the first entry of a tail is
    # stamped though the entry before it, not served, left its line open (a kubelet of 1.26 or
    # later stamps the entries after it only where they begin a line).
    sim.next_script(output=["Downloading [", "#", "#", "#"], outputInterval=0.05, hold="running",
                    kubeletStamps=rule)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    sim.wait_for(lambda: sim.job_info("job1")["pods"][0]["log"] == "Downloading [###", what="the output")
    tail = request(sim, "GET", PODS + "/%s/log?timestamps=true&tailLines=1" % pod).body.decode()
    assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z #$", tail), tail
    two = request(sim, "GET", PODS + "/%s/log?timestamps=true&tailLines=2" % pod).body.decode()
    stamps = re.findall(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z ", two)
    assert len(stamps) == (2 if rule == "entries" else 1) and two.startswith(stamps[0]), two


def test_a_write_of_bytes_that_are_no_utf8_is_logged_as_those_bytes():
    # a text the kubelet's expansion has cut inside a character carries its stray bytes as
    # surrogates: the log holds the bytes themselves
    log = podlog.ContainerLog()
    log.append("$\u00c3\udca9\n")
    assert b"".join(e.text for write in log.writes for e in write) == b"$\xc3\x83\xa9\n"
