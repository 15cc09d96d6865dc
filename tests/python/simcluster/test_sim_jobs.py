"""The Job controller and pod deletion as Kubernetes 1.20 has them: a pod deleted gracefully (the
Eviction API, a drain) is replaced at once, a force-deleted one after its removal, the old pod's
end fails no Job while its replacement runs, and the Job's status counts the pods that exist."""

import json

import pytest

from rawhttp import RawConnection, request
from test_sim_rest import JOBS, job_object, post

PODS = "/api/v1/namespaces/quarvel/pods"


def get(sim, path):
    resp = request(sim, "GET", path)
    assert resp.status == 200, (resp.status, resp.body)
    return json.loads(resp.body)


def history(sim, path, since, selector="job-name%3Djob1"):
    """The watch events of the collection after resource version `since`, as (type, object)."""
    conn = RawConnection(sim.http_url, sim.token, sim.ca_file)
    try:
        conn.send("GET", "%s?watch=1&resourceVersion=%s&timeoutSeconds=1&labelSelector=%s" % (path, since, selector))
        head = conn.read_head()
        text = b""
        while True:
            chunk = conn.read_chunk(head)
            if chunk is None:
                break
            text += chunk
        return [(e["type"], e["object"]) for e in map(json.loads, text.splitlines())]
    finally:
        conn.close()


def pods_of(sim):
    return get(sim, PODS + "?labelSelector=job-name%3Djob1")["items"]


def running_job(sim, **script):
    """job1 (backoffLimit 0) whose pod runs until told otherwise; returns its pod and the resource
    version before anything was done to it."""
    sim.job_script("job1", hold="running", **script)
    assert post(sim, JOBS, job_object()).status == 201
    first = sim.wait_for_phase("job1", "Running")["name"]
    return first, get(sim, PODS)["metadata"]["resourceVersion"]


def replacement_of(sim, first):
    return sim.wait_for(lambda: [p for p in pods_of(sim) if p["metadata"]["name"] != first], timeout=5,
                        what="the replacement pod")[0]


def evict(sim, name, body=None, **kw):
    body = body if body is not None else {"apiVersion": "policy/v1beta1", "kind": "Eviction",
                                          "metadata": {"name": name, "namespace": "quarvel"}}
    return request(sim, "POST", PODS + "/%s/eviction" % name, json.dumps(body).encode(),
                   {"Content-Type": "application/json"}, **kw)


def events_of(events, name):
    return [(kind, obj) for kind, obj in events if obj["metadata"]["name"] == name]


def test_an_evicted_pod_is_replaced_at_once_and_its_end_fails_no_job(sim):
    first, since = running_job(sim)
    job = get(sim, JOBS + "/job1")
    resp = evict(sim, first)
    assert resp.status == 201
    assert json.loads(resp.body) == {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Success",
                                     "code": 201}
    new = replacement_of(sim, first)
    sim.wait_for(lambda: first not in [p["metadata"]["name"] for p in pods_of(sim)], what="the evicted pod gone")

    # The replacement: from the Job's template, named after the Job, the Job its controller.
    name = new["metadata"]["name"]
    assert name.startswith("job1-") and len(name) == len("job1-") + 5
    labels = new["metadata"]["labels"]
    assert (labels["job-name"], labels["controller-uid"]) == ("job1", job["metadata"]["uid"])
    assert [(r["kind"], r["name"], r["uid"], r["controller"]) for r in new["metadata"]["ownerReferences"]] == [
        ("Job", "job1", job["metadata"]["uid"], True)]

    # The evicted pod: marked for deletion with its grace, replaced before it ends, ended by
    # SIGTERM (143, Failed), then removed by the kubelet with a grace of 0.
    events = history(sim, PODS, since)
    old = events_of(events, first)
    marked = old[0][1]["metadata"]
    assert old[0][0] == "MODIFIED" and marked["deletionGracePeriodSeconds"] == 30 and marked["deletionTimestamp"]
    assert old[0][1]["status"]["phase"] == "Running"
    ended = [obj for kind, obj in old if obj["status"]["phase"] == "Failed"][0]
    terminated = ended["status"]["containerStatuses"][0]["state"]["terminated"]
    assert (terminated["exitCode"], terminated["reason"]) == (143, "Error")
    assert [k for k, _ in old[-2:]] == ["MODIFIED", "DELETED"]
    assert old[-2][1]["metadata"]["deletionGracePeriodSeconds"] == 0
    order = [(kind, obj["metadata"]["name"], obj["status"].get("phase")) for kind, obj in events]
    assert order.index(("ADDED", name, "Pending")) < order.index(("MODIFIED", first, "Failed"))

    # The Job: one active pod throughout; the old pod's failure counted while the pod exists,
    # and no condition.
    statuses = [obj["status"] for _, obj in history(sim, JOBS, since, "")]
    assert all("conditions" not in s for s in statuses), statuses
    assert {"active": 1, "failed": 1} in [{k: s[k] for k in ("active", "failed") if k in s} for s in statuses]
    status = get(sim, JOBS + "/job1")["status"]
    assert status.get("active") == 1 and "failed" not in status and "conditions" not in status


@pytest.mark.parametrize("exit_code", [0, 3])
def test_the_replacement_s_end_is_the_job_s_end(sim, exit_code):
    first, _ = running_job(sim, termSeconds=1)
    assert evict(sim, first).status == 201
    name = replacement_of(sim, first)["metadata"]["name"]
    sim.wait_for(lambda: sim.pod_info(name)["state"] == "running", what="the replacement running")
    # The old pod is still ending (it cleans up for a second); the replacement ends first.
    assert get(sim, PODS + "/" + first)["status"]["phase"] == "Running"
    sim.pod_action(name, "finish", exitCode=exit_code)
    job = sim.wait_for(lambda: get(sim, JOBS + "/job1")["status"].get("conditions") and get(sim, JOBS + "/job1"),
                       what="the Job's end")
    (condition,) = job["status"]["conditions"]
    if exit_code == 0:
        assert condition["type"] == "Complete" and job["status"]["succeeded"] == 1
        assert job["status"]["completionTime"]
    else:
        assert (condition["type"], condition["reason"]) == ("Failed", "BackoffLimitExceeded")
        assert "completionTime" not in job["status"] and job["status"]["failed"] >= 1
    assert "active" not in job["status"]
    # The old pod's end after the Job's changes nothing, and no third pod comes.
    sim.wait_for(lambda: first not in [p["metadata"]["name"] for p in pods_of(sim)], what="the old pod gone")
    assert get(sim, JOBS + "/job1")["status"]["conditions"] == job["status"]["conditions"]
    assert [p["metadata"]["name"] for p in pods_of(sim)] == [name]


@pytest.mark.parametrize("how", ["query", "body"])
def test_a_force_deleted_pod_is_replaced_after_its_removal_and_counted_by_nobody(sim, how):
    first, since = running_job(sim)
    if how == "query":
        resp = request(sim, "DELETE", PODS + "/%s?gracePeriodSeconds=0" % first)
    else:
        resp = request(sim, "DELETE", PODS + "/" + first, json.dumps(
            {"kind": "DeleteOptions", "apiVersion": "v1", "gracePeriodSeconds": 0}).encode(),
            {"Content-Type": "application/json"})
    assert resp.status == 200
    assert json.loads(resp.body)["metadata"]["deletionGracePeriodSeconds"] == 0
    name = replacement_of(sim, first)["metadata"]["name"]
    sim.wait_for(lambda: sim.pod_info(name)["state"] == "running", what="the replacement running")
    order = [(kind, obj["metadata"]["name"]) for kind, obj in history(sim, PODS, since)]
    assert order[:3] == [("MODIFIED", first), ("DELETED", first), ("ADDED", name)], order
    assert sim.pod_info(first)["deleted"]
    statuses = [obj["status"] for _, obj in history(sim, JOBS, since, "")]
    assert all("failed" not in s and "conditions" not in s for s in statuses), statuses
    sim.pod_action(name, "finish", exitCode=0)
    sim.wait_for(lambda: get(sim, JOBS + "/job1")["status"].get("succeeded") == 1, what="the Job complete")
    assert get(sim, JOBS + "/job1")["status"]["conditions"][0]["type"] == "Complete"


@pytest.mark.parametrize("propagation", ["Background", "Foreground"])
def test_the_pods_of_a_deleted_job_are_not_replaced(sim, propagation):
    first, since = running_job(sim)
    resp = request(sim, "DELETE", JOBS + "/job1?propagationPolicy=" + propagation)
    assert resp.status == 200
    sim.wait_for(lambda: not pods_of(sim), what="the pods gone")
    added = [obj["metadata"]["name"] for kind, obj in history(sim, PODS, since) if kind == "ADDED"]
    assert added == []


def test_a_pod_failing_without_a_replacement_fails_the_job(sim):
    # The kubelet's eviction manager fails the pod without deleting it: no pod is active, and the
    # failure is beyond a backoffLimit of 0.
    first, _ = running_job(sim)
    sim.pod_action(first, "evict", resource="memory")
    job = sim.wait_for(lambda: get(sim, JOBS + "/job1")["status"].get("conditions") and get(sim, JOBS + "/job1"),
                       what="the Job failed")
    assert [(c["type"], c["reason"]) for c in job["status"]["conditions"]] == [("Failed", "BackoffLimitExceeded")]
    assert job["status"]["failed"] == 1 and [p["metadata"]["name"] for p in pods_of(sim)] == [first]


def test_evictions_the_api_server_refuses_or_only_tries(sim):
    first, _ = running_job(sim)
    body = {"apiVersion": "policy/v1beta1", "kind": "Eviction", "metadata": {"name": first}}
    cases = [
        # (pod in the path, body, query, status, message)
        (first, dict(body, metadata={"name": "other"}), "", 400, "name in URL does not match name in Eviction object"),
        (first, dict(body, apiVersion="policy/v1"), "", 400, 'no kind "Eviction" is registered for version '
                                                              '"policy/v1"'),
        ("nope", dict(body, metadata={"name": "nope"}), "", 404, 'pods "nope" not found'),
        (first, body, "?dryRun=All", 201, None),
        (first, dict(body, deleteOptions={"dryRun": ["All"]}), "", 201, None),
    ]
    for pod, payload, query, status, message in cases:
        resp = request(sim, "POST", PODS + "/%s/eviction%s" % (pod, query), json.dumps(payload).encode(),
                       {"Content-Type": "application/json"})
        assert resp.status == status, (payload, resp.body)
        if message:
            assert message in json.loads(resp.body)["message"]
    resp = request(sim, "POST", PODS + "/%s/eviction" % first, b"{}", {"Content-Type": "text/plain"})
    assert resp.status == 415
    assert [p["metadata"]["name"] for p in pods_of(sim)] == [first]
    assert "deletionTimestamp" not in get(sim, PODS + "/" + first)["metadata"]

    # An eviction's own grace period is the deletion's: the pod is marked with it (the program ends
    # on the kubelet's SIGTERM at once, and the pod goes, so the mark is read from the watch).
    since = get(sim, PODS)["metadata"]["resourceVersion"]
    assert evict(sim, first, dict(body, deleteOptions={"gracePeriodSeconds": 5})).status == 201
    marked = sim.wait_for(lambda: [obj for _, obj in events_of(history(sim, PODS, since), first)
                                   if "deletionTimestamp" in obj["metadata"]], timeout=10, what="the pod marked")
    assert marked[0]["metadata"]["deletionGracePeriodSeconds"] == 5


def test_a_replacement_runs_its_job_s_script_never_one_queued_for_the_next_job(sim):
    # job1 has no script of its own (the defaults); a script is queued for the next Job meanwhile.
    sim.set_defaults(hold="running")
    assert post(sim, JOBS, job_object()).status == 201
    first = sim.wait_for_phase("job1", "Running")["name"]
    sim.next_script(exitCode=7, hold=None)
    assert request(sim, "DELETE", PODS + "/%s?gracePeriodSeconds=0" % first).status == 200
    second = replacement_of(sim, first)["metadata"]["name"]
    assert sim.pod_info(second)["script"]["hold"] == "running"
    assert post(sim, JOBS, job_object("job2")).status == 201
    assert sim.wait_for_phase("job2", "Failed")["script"]["exitCode"] == 7
