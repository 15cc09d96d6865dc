"""The test driver's framing and its handling of a peer, checked against a
fake peer (fake_peer.py) that echoes or answers like a plugin."""

import io
import json
import os
import signal
import struct
import time

import pytest

import quarvel_driver as qd

FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_peer.py")


def peer(mode):
    return qd.PluginDriver(["/usr/bin/python3", FAKE, mode])


ENCODINGS = [
    ("abc", b"\x00\x00\x00\x03abc"),
    ("", b"\x00\x00\x00\x00"),
    ({"b": 1, "a": [1, 2]}, b"\x00\x00\x00\x11" + b'{"b":1,"a":[1,2]}'),
    ("\u00e9", b"\x00\x00\x00\x02\xc3\xa9"),       # the length counts bytes, not characters
    (b"\x00\xff", b"\x00\x00\x00\x02\x00\xff"),
]


@pytest.mark.parametrize("message,wire", ENCODINGS)
def test_encode_frame(message, wire):
    assert qd.encode_frame(message) == wire


def test_decoder_joins_frames_split_anywhere():
    stream = b"".join(qd.encode_frame(t) for t in ("one", "", "three" * 1000))
    for step in (1, 3, 4, 5, 7, len(stream)):
        decoder = qd.FrameDecoder()
        texts = []
        for i in range(0, len(stream), step):
            texts += decoder.feed(stream[i:i + step])
        assert texts == [b"one", b"", b"three" * 1000] and decoder.pending == 0


def test_decoder_keeps_an_unfinished_frame():
    decoder = qd.FrameDecoder()
    assert decoder.feed(qd.encode_frame("whole") + qd.encode_frame("part")[:6]) == [b"whole"]
    assert decoder.pending == 6
    assert decoder.feed(b"rt") == [b"part"]


def test_decoder_limit():
    decoder = qd.FrameDecoder(limit=qd.MAX_FRAME)
    assert decoder.feed(struct.pack(">I", qd.MAX_FRAME) + b"x" * qd.MAX_FRAME) == [b"x" * qd.MAX_FRAME]
    with pytest.raises(qd.FrameError):
        decoder.feed(b"\x00\x08\x00\x01")


REQUESTS = [
    (qd.heartbeat(), {"messageType": 0, "requestId": 0}),
    (qd.cluster_info(7), {"messageType": 1, "requestId": 7}),
    (qd.cluster_info(7, username=""), {"messageType": 1, "requestId": 7, "username": ""}),
    (qd.submit_job(2, {"name": "n"}, "bob"), {"messageType": 2, "requestId": 2, "username": "bob",
                                              "job": {"name": "n"}}),
    (qd.job_state(3), {"messageType": 3, "requestId": 3, "jobId": "*"}),
    (qd.job_state(3, "j", "*", tags=["b", "a"], start_time="2024-01-01T00:00:00", status="Running"),
     {"messageType": 3, "requestId": 3, "username": "*", "jobId": "j", "tags": ["b", "a"],
      "startTime": "2024-01-01T00:00:00", "status": "Running"}),
    (qd.job_status(4, cancel=True), {"messageType": 4, "requestId": 4, "jobId": "*", "cancel": True}),
    (qd.job_control(5, "j", qd.JobOperation.KILL), {"messageType": 5, "requestId": 5, "jobId": "j", "operation": 3}),
    (qd.job_output(6, "j"), {"messageType": 6, "requestId": 6, "jobId": "j", "cancel": False}),
    (qd.job_output(6, "j", output_type=qd.OutputType.STDERR),
     {"messageType": 6, "requestId": 6, "jobId": "j", "cancel": False, "outputType": 1}),
    (qd.resource_utilization(7, "j"), {"messageType": 7, "requestId": 7, "jobId": "j", "cancel": False}),
    (qd.job_network(8, "j"), {"messageType": 8, "requestId": 8, "jobId": "j"}),
]


@pytest.mark.parametrize("built,expected", REQUESTS)
def test_request_builders(built, expected):
    assert built == expected


def test_sample_job_has_the_job_form():
    job = qd.sample_job(tags=["t"])
    assert job["container"] == {"image": "busybox:1.36"} and job["user"] == "alice" and job["tags"] == ["t"]
    assert all(isinstance(job[k], list) for k in ("exposedPorts", "mounts", "environment", "args"))


@pytest.mark.parametrize("mode", ["echo", "trickle"])
def test_driver_round_trip_with_an_echo_peer(mode):
    with peer(mode) as d:
        ids = [d.request(qd.job_network, "job-%d" % i) for i in range(3)]
        assert ids == [1, 2, 3]
        big = d.request(qd.submit_job, qd.sample_job(stdin="x" * 200000))
        for rid in ids:
            assert d.wait_for_response(rid, 8)["jobId"] == "job-%d" % (rid - 1)
        assert d.wait_for_response(big, timeout=10)["job"]["stdin"] == "x" * 200000
        assert [o["requestId"] for o in d.all_responses()] == ids + [big]
    assert d.returncode == 3


def test_wait_for_times_out_and_reports_the_end_of_output():
    with peer("echo") as d:
        d.request(qd.cluster_info)
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            d.wait_for(lambda o: o.get("messageType") == 99, timeout=0.2)
        assert time.monotonic() - start < 10
        d.close_stdin()
        with pytest.raises(EOFError):
            d.wait_for(lambda o: False, timeout=5)
        assert d.wait_for_exit() == 3
        assert len(d.all_responses()) == 1


def test_frames_that_are_not_json_objects_are_kept_apart():
    with peer("garbage") as d:
        d.send("[1,2]")
        d.send_raw(b"\x00\x00\x00\x01x")
        d.close_stdin()
        d.wait_for_exit()
    assert d.bad_frames == [b"not json", b"not json"] and d.all_responses() == []


def test_stop_with_a_signal():
    d = peer("echo").start()
    assert d.stop(signal_first=signal.SIGTERM) == -signal.SIGTERM


def test_demo_follows_a_job_to_its_end():
    out = io.StringIO()
    code = qd.run_demo(["/usr/bin/python3", FAKE, "plugin"], out=out, timeout=10)
    lines = out.getvalue().splitlines()
    assert code == 0
    assert lines[0] == "submitted job job-1"
    assert lines[1] == "status Pending"
    # The output as the job wrote it: a line cut between frames is one line, and the last one,
    # without its newline, comes out at the output's end.
    assert [line for line in lines if line.startswith("output")] == ["output: hello", "output: bye", "output complete"]
    assert lines.index("status Running") < lines.index("output: hello")
    assert "status Finished" in lines


def test_demo_reports_a_peer_that_goes_away():
    out = io.StringIO()
    assert qd.run_demo(["/usr/bin/python3", "-c", "pass"], out=out, timeout=5) == 1
    assert "closed its output" in out.getvalue()
