"""Pod exec and attach over websockets, as the API server speaks them."""

import base64
import json
import ssl

import kubernetes.client as k
import pytest
import websocket
from kubernetes.stream import stream

from rawhttp import request
from test_sim_rest import JOBS, NS, job_object, post

PODS = "/api/v1/namespaces/quarvel/pods"
EXEC_BASH = "/exec?command=%2Fbin%2Fbash&stdin=true&stdout=true&stderr=true"


def running_pod(sim, name="job1", **container):
    sim.job_script(name, hold="running")
    assert post(sim, JOBS, job_object(name, **container)).status == 201
    return sim.wait_for_phase(name, "Running")["name"]


def connect(sim, target, protocols=None, tls=True, token="default"):
    base = (sim.https_url if tls else sim.http_url).replace("http", "ws", 1)
    headers = [] if token is None else ["Authorization: Bearer " + (sim.token if token == "default" else token)]
    return websocket.create_connection(base + target, header=headers, subprotocols=protocols,
                                       sslopt={"ca_certs": sim.ca_file, "cert_reqs": ssl.CERT_REQUIRED}, timeout=5)


def exec_line(sim, pod, line):
    ws = connect(sim, PODS + "/" + pod + EXEC_BASH)
    opcode, first = ws.recv_data()
    ws.send_binary(b"\x00" + line.encode() + b"\n")
    ws.close()
    return opcode, first


def test_exec_bash_records_the_line_and_acts_on_kill(sim):
    pod = running_pod(sim)
    opcode, first = exec_line(sim, pod, "kill -SIGSTOP -1")
    assert opcode == websocket.ABNF.OPCODE_BINARY and first == b"\x01"
    info = sim.wait_for(lambda: sim.pod_info(pod)["paused"] and sim.pod_info(pod), what="paused")
    assert info["exec"] == ["kill -SIGSTOP -1"] and info["phase"] == "Running"
    session = sim.exec_sessions(job="job1")[0]
    assert session["command"] == ["/bin/bash"] and session["protocol"] == ""
    assert session["messages"] == [{"opcode": "binary", "length": 18, "data": "\x00kill -SIGSTOP -1\n"}]
    # SIGTERM to a stopped program waits for SIGCONT, as on Linux.
    exec_line(sim, pod, "kill -SIGTERM -1")
    sim.wait_for(lambda: sim.pod_info(pod)["pendingSignals"] == ["TERM"], what="pending TERM")
    assert sim.pod_info(pod)["state"] == "running"
    exec_line(sim, pod, "kill -SIGCONT -1")
    sim.wait_for_phase("job1", "Failed")
    raw = json.loads(request(sim, "GET", PODS + "/" + pod).body)
    assert raw["status"]["containerStatuses"][0]["state"]["terminated"]["exitCode"] == 143
    assert [s["lines"] for s in sim.exec_sessions(pod=pod)] == [
        ["kill -SIGSTOP -1"], ["kill -SIGTERM -1"], ["kill -SIGCONT -1"]]


def test_paused_pod_does_not_progress_until_continued(sim):
    # The output is due three seconds after the start, which leaves the stop (a real shell in a
    # PID namespace) time to land first on a loaded machine; the pod then stays paused past the
    # time the output was due.
    import time
    sim.job_script("job1", output=[{"after": 3.0, "text": "late\n"}], runSeconds=0.3)
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Running")["name"]
    running = time.monotonic()
    exec_line(sim, pod, "kill -STOP -1")
    sim.wait_for(lambda: sim.pod_info(pod)["paused"], what="paused")
    assert time.monotonic() - running < 3.0, "the stop landed after the output was due"
    time.sleep(max(0.5, running + 3.5 - time.monotonic()))
    info = sim.pod_info(pod)
    assert info["state"] == "running" and "late" not in info["log"]
    exec_line(sim, pod, "kill -s CONT -1")
    done = sim.wait_for_phase("job1", "Succeeded")
    assert done["log"] == "late\n"


def test_attach_delivers_stdin_once(sim):
    pod = running_pod(sim, stdin=True)
    ws = connect(sim, PODS + "/" + pod + "/attach?stdin=true")
    assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, b"\x03")     # only the error channel is writable
    ws.send_binary(b"\x00line one\n")
    ws.close()
    sim.wait_for(lambda: sim.pod_info(pod)["stdin"] == "line one\n", what="stdin")
    session = sim.attach_sessions(job="job1")[0]
    assert session["delivered"] is True and session["stdin"] == "line one\n"
    # stdinOnce: the first session's end closed the container's standard input.
    ws = connect(sim, PODS + "/" + pod + "/attach?stdin=true")
    ws.recv_data()
    ws.send_binary(b"\x00more\n")
    ws.close()
    sim.wait_for(lambda: len(sim.attach_sessions(pod=pod)) == 2 and sim.attach_sessions(pod=pod)[1]["stdin"])
    assert sim.attach_sessions(pod=pod)[1]["delivered"] is False
    assert sim.pod_info(pod)["stdin"] == "line one\n" and sim.pod_info(pod)["stdinClosed"]


def test_a_slow_runtime_holds_the_first_message_and_a_client_that_leaves_ends_the_session(sim):
    pod = running_pod(sim, stdin=True)
    # The first message waits a second, of which the test sees the first fifth pass without it
    # (a connection slowed by a loaded machine still leaves the message well out of that time).
    sim.job_script("job1", streamStartDelaySeconds=1.0)
    ws = connect(sim, PODS + "/" + pod + "/attach?stdin=true")
    ws.settimeout(0.2)
    with pytest.raises(websocket.WebSocketTimeoutException):
        ws.recv_data()
    ws.settimeout(5)
    assert ws.recv_data() == (websocket.ABNF.OPCODE_BINARY, b"\x03")
    ws.close()

    sim.job_script("job1", streamStartDelaySeconds=30)
    ws = connect(sim, PODS + "/" + pod + EXEC_BASH)
    sim.wait_for(lambda: len(sim.exec_sessions(pod=pod)) == 1, what="the exec session")
    ws.shutdown()
    sim.wait_for(lambda: sim.exec_sessions(pod=pod)[0]["closedBy"] == "client", what="the session's end")
    assert sim.exec_sessions(pod=pod)[0]["lines"] == []


def test_attach_to_a_container_without_stdin_delivers_nothing(sim):
    pod = running_pod(sim)
    ws = connect(sim, PODS + "/" + pod + "/attach?stdin=true", tls=False)
    ws.recv_data()
    ws.send_binary(b"\x00lost\n")
    ws.close()
    sim.wait_for(lambda: sim.attach_sessions(pod=pod) and sim.attach_sessions(pod=pod)[0]["stdin"])
    assert sim.attach_sessions(pod=pod)[0]["delivered"] is False and sim.pod_info(pod)["stdin"] == ""


def exec_frames(ws):
    """Every data frame until the server closes: (channel, payload)."""
    frames = []
    while True:
        try:
            opcode, data = ws.recv_data()
        except websocket.WebSocketConnectionClosedException:
            break
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            break
        frames.append((data[0], data[1:]))
    return frames


@pytest.mark.parametrize("protocols, status", [
    (None, None),
    (["v4.channel.k8s.io"], {"metadata": {}, "status": "Success"}),
])
def test_exec_sh_c_runs_its_line_and_reports_the_outcome(sim, protocols, status):
    pod = running_pod(sim)
    target = PODS + "/" + pod + "/exec?command=%2Fbin%2Fsh&command=-c&command=kill%20-s%20STOP%20-1&stdout=true"
    frames = exec_frames(connect(sim, target, protocols=protocols))
    errors = [payload for channel, payload in frames if channel == 3]
    assert errors == ([] if status is None else [json.dumps(status, separators=(",", ":")).encode()])
    assert sim.wait_for(lambda: sim.pod_info(pod)["paused"], what="paused")
    assert sim.exec_sessions(pod=pod)[0]["lines"] == ["kill -s STOP -1"]


def test_an_exec_can_hang_after_the_upgrade_or_drop_after_its_status(sim):
    pod = running_pod(sim)
    target = PODS + "/" + pod + "/exec?command=%2Fbin%2Fsh&command=-c&command=kill%20-s%20STOP%20-1&stdout=true"

    # Hanging (once): the first message, then nothing; the command does not run.
    sim.job_script("job1", execHang=1)
    ws = connect(sim, target, protocols=["v4.channel.k8s.io"])
    ws.settimeout(5)
    assert ws.recv_data()[1] == b"\x01"
    ws.settimeout(0.5)
    with pytest.raises(websocket.WebSocketTimeoutException):
        ws.recv_data()
    ws.close()
    assert not sim.pod_info(pod)["paused"] and sim.exec_sessions(pod=pod)[0]["lines"] == []

    # Dropped after the status: the Status arrives, then the connection ends without a closing frame.
    sim.job_script("job1", execCutAfterStatus=True)
    ws = connect(sim, target, protocols=["v4.channel.k8s.io"])
    frames = []
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        while True:
            opcode, data = ws.recv_data()
            assert opcode != websocket.ABNF.OPCODE_CLOSE
            frames.append((data[0], data[1:]))
    assert (3, b'{"metadata":{},"status":"Success"}') in frames
    assert sim.pod_info(pod)["paused"]


def test_exec_in_an_image_without_the_program_fails_on_the_error_channel(sim):
    # busybox has /bin/sh (busybox sh) and no bash.
    sim.job_script("job1", hold="running", programs=["sh"])
    assert post(sim, JOBS, job_object("job1")).status == 201
    pod = sim.wait_for_phase("job1", "Running")["name"]
    cases = [
        ("/exec?command=%2Fbin%2Fbash&stdin=true&stdout=true", ["v4.channel.k8s.io"],
         'exec: "/bin/bash": stat /bin/bash: no such file or directory: unknown'),
        ("/exec?command=bash&stdout=true", None, 'exec: "bash": executable file not found in $PATH: unknown'),
    ]
    for target, protocols, text in cases:
        frames = exec_frames(connect(sim, PODS + "/" + pod + target, protocols=protocols))
        (error,) = [payload.decode() for channel, payload in frames if channel == 3]
        if protocols:
            status = json.loads(error)
            assert status["status"] == "Failure" and text in status["message"]
        else:
            assert text in error
    assert not sim.pod_info(pod)["paused"]
    # Its sh takes "--" for a pid, fails on it with status 1 and still signals the pid after it.
    frames = exec_frames(connect(sim, PODS + "/" + pod + "/exec?command=sh&command=-c&command=kill%20-s%20STOP"
                                 "%20--%20-1&stdout=true&stderr=true"))
    assert (2, b"sh: invalid number '--'\n") in frames
    assert (3, b"command terminated with non-zero exit code: 1") in frames
    assert sim.pod_info(pod)["paused"]


def test_official_client_exec(sim, kube):
    pod = running_pod(sim)
    out = stream(k.CoreV1Api(kube).connect_get_namespaced_pod_exec, pod, NS, command=["echo", "hi", "there"],
                 stderr=True, stdin=False, stdout=True, tty=False)
    assert out == "hi there\n"
    assert sim.exec_sessions(pod=pod)[0]["protocol"] == "v4.channel.k8s.io"


def test_base64_protocol_and_v5_close_signal(sim):
    pod = running_pod(sim)
    ws = connect(sim, PODS + "/" + pod + "/exec?command=echo&command=x&stdout=true", protocols=["base64.channel.k8s.io"])
    frames = []
    while True:
        try:
            frames.append(ws.recv_data())
        except websocket.WebSocketConnectionClosedException:
            break
        if frames[-1][0] == websocket.ABNF.OPCODE_CLOSE:
            break
    texts = [d.decode() for op, d in frames if op == websocket.ABNF.OPCODE_TEXT]
    assert texts[0] == "1" and texts[1] == "1" + base64.b64encode(b"x\n").decode()
    # v5: closing stdin ends the shell, whose Status comes on the error channel.
    ws = connect(sim, PODS + "/" + pod + EXEC_BASH, protocols=["v5.channel.k8s.io"])
    assert ws.subprotocol == "v5.channel.k8s.io" and ws.recv_data()[1] == b"\x01"
    ws.send_binary(b"\x00echo one\necho two")
    ws.send_binary(b"\xff\x00")
    frames = exec_frames(ws)
    assert frames == [(1, b"one\n"), (1, b"two\n"), (3, b'{"metadata":{},"status":"Success"}')]
    assert sim.exec_sessions(pod=pod)[-1]["lines"] == ["echo one", "echo two"]


REFUSED = [
    # (what, target suffix, token, status)
    ("no command", "/exec?stdin=true", "default", 400),
    ("no stream", "/exec?command=%2Fbin%2Fbash", "default", 400),
    ("no token", EXEC_BASH, None, 401),
    ("wrong container", EXEC_BASH + "&container=other", "default", 400),
]


@pytest.mark.parametrize("what,suffix,token,status", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_exec_requests(sim, what, suffix, token, status):
    pod = running_pod(sim)
    with pytest.raises(websocket.WebSocketBadStatusException) as e:
        connect(sim, PODS + "/" + pod + suffix, token=token)
    assert e.value.status_code == status


def test_exec_into_missing_or_completed_pods(sim):
    with pytest.raises(websocket.WebSocketBadStatusException) as e:
        connect(sim, PODS + "/nope" + EXEC_BASH)
    assert e.value.status_code == 404
    post(sim, JOBS, job_object())
    pod = sim.wait_for_phase("job1", "Succeeded")["name"]
    resp = request(sim, "GET", PODS + "/" + pod + EXEC_BASH, headers={
        "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version": "13"})
    assert resp.status == 400 and "completed pod" in json.loads(resp.body)["message"]
    pod2 = running_pod(sim, "job2")
    plain = request(sim, "GET", PODS + "/" + pod2 + EXEC_BASH)
    assert plain.status == 400 and json.loads(plain.body)["message"] == "Upgrade request required"


def sh_c(sim, pod, line):
    """Execs `/bin/sh -c LINE` as the plugin does: (status text or None, stderr)."""
    from urllib.parse import quote
    frames = exec_frames(connect(sim, PODS + "/" + pod + "/exec?command=%2Fbin%2Fsh&command=-c&command=" +
                                 quote(line) + "&stdout=true&stderr=true"))
    errors = [payload.decode() for channel, payload in frames if channel == 3]
    return (errors[0] if errors else None), b"".join(p for c, p in frames if c == 2).decode()


@pytest.mark.parametrize("share", [False, True])
def test_a_kill_line_runs_through_the_image_s_real_shell_and_skips_pid_1(sim, share):
    """A debian image's /bin/sh is dash, which reads the -1 after "-s STOP" as an option; a program
    given as the container's command is PID 1, which kill -1 never reaches, unless the pod shares
    the pause container's process namespace."""
    sim.job_script("job1", hold="running")
    job = job_object("job1", image="debian:12", command=["/usr/local/bin/app"], args=["--serve"])
    job["spec"]["template"]["spec"]["shareProcessNamespace"] = share
    assert post(sim, JOBS, job).status == 201
    pod = sim.wait_for_phase("job1", "Running")["name"]
    assert sh_c(sim, pod, "kill -s STOP -1") == ("command terminated with non-zero exit code: 2",
                                                 "/bin/sh: 1: kill: Illegal option -1\n")
    assert not sim.pod_info(pod)["paused"]
    if not share:
        assert sh_c(sim, pod, "kill -STOP -1") == ("command terminated with non-zero exit code: 1",
                                                   "/bin/sh: 1: kill: No such process\n\n")
        assert not sim.pod_info(pod)["paused"]
        return
    assert sh_c(sim, pod, "kill -STOP -1") == (None, "")
    assert sim.pod_info(pod)["paused"]
    assert sh_c(sim, pod, "kill -TERM -1 && kill -CONT -1") == (None, "")
    sim.wait_for_phase("job1", "Failed")
    shells = sim.exec_sessions(pod=pod)[-1]["shells"]
    assert shells[0]["terminated"] == "TERM" and shells[0]["programPid"] == 2


def test_a_line_the_stand_in_shells_do_not_run_fails_instead_of_passing_for_done(sim):
    pod = running_pod(sim)
    status, stderr = sh_c(sim, pod, 'kill -STOP "$(pidof app)"')
    assert status == "command terminated with non-zero exit code: 126"
    assert "the stand-in shells run kill lines only" in stderr
    assert not sim.pod_info(pod)["paused"] and sim.exec_sessions(pod=pod)[0]["lines"] == ['kill -STOP "$(pidof app)"']
