"""The node agent through the real API server (1.20), for what a node does beyond running pods:
kill lines run by the real shells beside a program that is PID 1 or not, a replacement pod left
without a node (the API server's own 204 for its log), a container lost with the node's reboot,
an eviction by the kubelet."""

import json
import os
import ssl
from urllib.parse import quote

import pytest
import websocket

NS = "quarvel"
JOBS = "/apis/batch/v1/namespaces/%s/jobs" % NS
PODS = "/api/v1/namespaces/%s/pods" % NS

pytestmark = pytest.mark.xdist_group(name="real-cluster")
KUBE_BIN = os.environ.get("QUARVEL_KUBE_BIN", "")


@pytest.fixture(scope="module")
def real_cluster():
    """The real test cluster (kube-apiserver 1.20 and the node agent), when built."""
    if not KUBE_BIN:
        pytest.skip("real cluster not built: set QUARVEL_KUBE_BIN (tools/realcluster/build.sh)")
    from realcluster.cluster import RealCluster
    from simcluster.control import SimCluster
    real = RealCluster(KUBE_BIN, keep=os.environ.get("QUARVEL_KEEP_REAL_CLUSTER") == "1").start()
    # The node agent's control API has the simulated cluster's paths.
    real.control = SimCluster({"control_url": real.control_url})
    yield real
    real.stop()


@pytest.fixture
def real(real_cluster):
    real_cluster.clear_namespace()
    real_cluster.control.reset()
    return real_cluster


def post_job(real, name, image="debian:12", command=("/usr/local/bin/app",), share=False, backoff=0, **container):
    c = dict({"name": name + "-container", "image": image, "command": list(command)}, **container)
    real.api("POST", JOBS, {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name}, "spec": {
        "backoffLimit": backoff, "template": {"spec": {
            "restartPolicy": "Never", "shareProcessNamespace": share, "containers": [c]}}}})


def pods_of(real, job):
    return real.get(PODS + "?labelSelector=job-name=" + job)["items"]


def running_pod(real, job):
    def running():
        pods = [p for p in pods_of(real, job) if p["status"].get("phase") == "Running"]
        return pods and pods[-1]["metadata"]["name"]
    return real.control.wait_for(running, timeout=30, interval=0.1, what="job %s running" % job)


def raw_get(real, path):
    """(status, headers, body) of a GET as the administrator."""
    import urllib.error
    import urllib.request
    req = urllib.request.Request(real.https_url + path, headers={"Authorization": "Bearer " + real.admin_token})
    try:
        with urllib.request.urlopen(req, context=ssl.create_default_context(cafile=real.ca_file), timeout=20) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def sh_c(real, pod, line):
    """Execs `/bin/sh -c LINE` through the API server, as the plugin does: (Status, stderr)."""
    url = real.https_url.replace("https", "wss", 1) + PODS + "/" + pod + (
        "/exec?command=%2Fbin%2Fsh&command=-c&command=" + quote(line) + "&stdout=true&stderr=true")
    ws = websocket.create_connection(url, header=["Authorization: Bearer " + real.admin_token],
                                     subprotocols=["v4.channel.k8s.io"], timeout=20,
                                     sslopt={"ca_certs": real.ca_file, "cert_reqs": ssl.CERT_REQUIRED})
    frames = []
    while True:
        try:
            opcode, data = ws.recv_data()
        except websocket.WebSocketConnectionClosedException:
            break
        if opcode == websocket.ABNF.OPCODE_CLOSE:
            break
        frames.append((data[0], data[1:]))
    ws.close()
    status = [json.loads(p) for c, p in frames if c == 3 and p]
    return status[0] if status else None, b"".join(p for c, p in frames if c == 2).decode()


def exit_code(status):
    return 0 if status["status"] == "Success" else int(status["details"]["causes"][0]["message"])


@pytest.mark.parametrize("share", [False, True])
def test_a_debian_pod_s_kill_lines_run_by_the_real_dash(real, share):
    real.control.next_script(hold="running")
    post_job(real, "kills", share=share)
    pod = running_pod(real, "kills")
    status, stderr = sh_c(real, pod, "kill -s STOP -1")
    assert (exit_code(status), stderr) == (2, "/bin/sh: 1: kill: Illegal option -1\n")
    status, stderr = sh_c(real, pod, "kill -STOP -1")
    run = real.control.job_info("kills")["pods"][-1]
    if not share:
        # The program is PID 1: kill -1 finds no other process, and stops nothing.
        assert (exit_code(status), stderr, run["paused"]) == (1, "/bin/sh: 1: kill: No such process\n\n", False)
        return
    assert (exit_code(status), stderr, run["paused"]) == (0, "", True)
    status, stderr = sh_c(real, pod, "kill -TERM -1 && kill -CONT -1")
    assert exit_code(status) == 0
    real.control.wait_for(lambda: pods_of(real, "kills")[0]["status"]["phase"] == "Failed", timeout=20,
                          interval=0.1, what="the pod's end")
    state = pods_of(real, "kills")[0]["status"]["containerStatuses"][0]["state"]
    assert state["terminated"]["exitCode"] == 143


def test_an_unbound_replacement_pod_s_log_is_204_from_the_api_server(real):
    # The first pod runs; the job's pods to come stay without a node; then the first one fails.
    real.control.next_script(hold="running")
    post_job(real, "replaced", backoff=1)
    first = running_pod(real, "replaced")
    real.control.job_script("replaced", bindDelay="hold")
    real.control.job_action("replaced", "finish", exitCode=1)

    def replacement():
        pods = [p for p in pods_of(real, "replaced") if p["metadata"]["name"] != first]
        return pods and pods[0]["metadata"]["name"]
    pod = real.control.wait_for(replacement, timeout=60, interval=0.1, what="the replacement pod")
    for query in ("", "?follow=true&timestamps=true", "?previous=true"):
        status, headers, body = raw_get(real, PODS + "/" + pod + "/log" + query)
        assert (status, body) == (204, b"")
    assert "nodeName" not in real.get(PODS + "/" + pod)["spec"]
    real.control.job_action("replaced", "bind")
    assert running_pod(real, "replaced") == pod
    assert raw_get(real, PODS + "/" + pod + "/log")[0] == 200


def test_a_container_lost_with_its_node_keeps_its_null_times(real):
    real.control.next_script(hold="running")
    post_job(real, "lost")
    pod = running_pod(real, "lost")
    real.control.job_action("lost", "vanish")

    def failed():
        obj = real.get(PODS + "/" + pod)
        return obj["status"].get("phase") == "Failed" and obj
    obj = real.control.wait_for(failed, timeout=20, interval=0.1, what="the pod failed")
    (cs,) = obj["status"]["containerStatuses"]
    assert cs["state"] == {"terminated": {
        "exitCode": 137, "reason": "ContainerStatusUnknown",
        "message": "The container could not be located when the pod was terminated",
        "startedAt": None, "finishedAt": None}}
    assert cs["restartCount"] == 1
    real.api("DELETE", PODS + "/" + pod)
    real.control.wait_for(lambda: raw_get(real, PODS + "/" + pod)[0] == 404, timeout=20, interval=0.1,
                          what="the pod gone")


def test_an_eviction_as_the_kubelet_of_1_20_reports_it(real):
    real.control.next_script(hold="running")
    post_job(real, "evicted", resources={"requests": {"memory": "8Mi"}})
    pod = running_pod(real, "evicted")
    started = real.get(PODS + "/" + pod)["status"]["startTime"]
    real.control.job_action("evicted", "evict", resource="memory", usage="20Mi")

    def evicted():
        obj = real.get(PODS + "/" + pod)
        return obj["status"].get("reason") == "Evicted" and obj
    obj = real.control.wait_for(evicted, timeout=20, interval=0.1, what="the eviction")
    status = obj["status"]
    assert sorted(status) == ["conditions", "message", "phase", "reason", "startTime"], status
    assert (status["phase"], status["startTime"]) == ("Failed", started)
    assert status["message"] == ("The node was low on resource: memory. Container evicted-container was using 20Mi, "
                                 "which exceeds its request of 8Mi. ")
    assert [c["type"] for c in status["conditions"]] == ["PodScheduled"]
    assert obj["spec"]["nodeName"] == "quarvel-node"
    real.control.wait_for(lambda: real.get(JOBS + "/evicted")["status"].get("failed") == 1, timeout=30,
                          interval=0.1, what="the Job controller's count")


def pod_events(real, since, job):
    """The pod watch's events of the job's pods after resource version `since`, as (type, name,
    phase, deletionGracePeriodSeconds, exit code)."""
    status, _, body = raw_get(real, PODS + "?watch=1&timeoutSeconds=1&resourceVersion=%s&labelSelector=job-name=%s"
                              % (since, job))
    assert status == 200, body
    events = []
    for line in body.splitlines():
        event = json.loads(line)
        obj = event["object"]
        terminated = [c["state"]["terminated"]["exitCode"] for c in obj["status"].get("containerStatuses") or []
                      if "terminated" in c.get("state", {})]
        events.append((event["type"], obj["metadata"]["name"], obj["status"].get("phase"),
                       obj["metadata"].get("deletionGracePeriodSeconds"), terminated[0] if terminated else None))
    return events


@pytest.mark.parametrize("how", ["evict", "force"])
def test_a_deleted_pod_is_replaced_and_ends_as_the_kubelet_ends_it(real, how):
    # The real Job controller replaces an evicted pod at once, and a force-deleted one as soon as
    # it sees its deletion begun (before or after its removal); the node agent ends the evicted pod as a kubelet does (SIGTERM, its end reported,
    # then removed with a grace of 0) and runs the replacement.
    real.control.next_script(hold="running", termSeconds=1)
    post_job(real, how)
    first = running_pod(real, how)
    since = real.get(PODS)["metadata"]["resourceVersion"]
    if how == "evict":
        real.api("POST", PODS + "/%s/eviction" % first, {"apiVersion": "policy/v1beta1", "kind": "Eviction",
                                                          "metadata": {"name": first, "namespace": NS}}, ok=(201,))
    else:
        real.api("DELETE", PODS + "/" + first, {"kind": "DeleteOptions", "apiVersion": "v1", "gracePeriodSeconds": 0})

    def replacement():
        pods = [p for p in pods_of(real, how) if p["metadata"]["name"] != first
                and p["status"].get("phase") == "Running"]
        return pods and pods[0]["metadata"]["name"]
    second = real.control.wait_for(replacement, timeout=30, interval=0.1, what="the replacement running")
    real.control.wait_for(lambda: [p["metadata"]["name"] for p in pods_of(real, how)] == [second], timeout=30,
                          interval=0.1, what="the old pod removed")
    events = pod_events(real, since, how)
    old = [e for e in events if e[1] == first]
    order = [(e[0], e[1]) for e in events]
    if how == "evict":
        assert old[0][0] == "MODIFIED" and old[0][3] == 30, old
        assert ("MODIFIED", first, "Failed", 30, 143) in old, old
        assert old[-1][0] == "DELETED" and old[-2][3] == 0, old
        assert order.index(("ADDED", second)) < order.index(("DELETED", first)), order
    else:
        # The Job controller takes a pod whose deletion has begun for gone: the replacement's
        # ADDED comes before or after the old pod's DELETED, as the two race.
        assert [e[0] for e in old] == ["MODIFIED", "DELETED"] and old[0][3] == 0, old
        assert order.index(("MODIFIED", first)) < order.index(("ADDED", second)), order
    # The Job controller writes the Job's status after it has made the replacement: waited for.
    real.control.wait_for(lambda: real.get(JOBS + "/" + how)["status"].get("active") == 1, timeout=30,
                          interval=0.1, what="the Job counting its replacement active")
    job = real.get(JOBS + "/" + how)["status"]
    assert job.get("active") == 1 and "conditions" not in job, job
    real.control.job_action(how, "release")
    real.control.wait_for(lambda: real.get(JOBS + "/" + how)["status"].get("succeeded") == 1, timeout=30,
                          interval=0.1, what="the Job complete")
