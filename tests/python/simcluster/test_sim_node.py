"""What a node does to pods beyond running them, as Kubernetes 1.20 reports it: a replacement pod
left without a node (its log answered 204), a container lost with the node's reboot
("ContainerStatusUnknown"), an eviction by the kubelet."""

import calendar
import json
import time

from rawhttp import request
from test_sim_rest import JOBS, job_object, post

PODS = "/api/v1/namespaces/quarvel/pods"


def pod_object(sim, name):
    return json.loads(request(sim, "GET", PODS + "/" + name).body)


def test_an_unbound_pod_s_log_is_204_without_a_body_until_it_is_bound(sim):
    # The first pod runs; the job's pods to come stay without a node; then the first one fails.
    sim.job_script("job1", hold="running")
    job = job_object("job1")
    job["spec"]["backoffLimit"] = 1
    assert post(sim, JOBS, job).status == 201
    first = sim.wait_for_phase("job1", "Running")["name"]
    sim.job_script("job1", hold="running", bindDelay="hold")
    sim.job_action("job1", "finish", exitCode=1)
    replacement = sim.wait_for(lambda: [p["name"] for p in sim.job_info("job1")["pods"] if p["name"] != first],
                               what="the replacement pod")[0]
    for follow in ("", "?follow=true&timestamps=true", "?previous=true"):
        resp = request(sim, "GET", PODS + "/" + replacement + "/log" + follow)
        assert (resp.status, resp.body) == (204, b"")
        assert "content-type" not in resp.headers and "transfer-encoding" not in resp.headers
    pod = pod_object(sim, replacement)
    assert "nodeName" not in pod["spec"] and pod["status"]["phase"] == "Pending"
    # A wrong container is still refused first, and a missing pod is still 404.
    assert request(sim, "GET", PODS + "/" + replacement + "/log?container=other").status == 400
    assert request(sim, "GET", PODS + "/nope/log").status == 404

    sim.job_action("job1", "bind")
    sim.wait_for_phase("job1", "Running")
    assert pod_object(sim, replacement)["spec"]["nodeName"] == "simnode-0"
    assert request(sim, "GET", PODS + "/" + replacement + "/log").status == 200


def test_a_bind_delay_binds_the_pod_by_itself(sim):
    sim.job_script("job1", bindDelay=0.3)
    assert post(sim, JOBS, job_object("job1")).status == 201
    pod = sim.wait_for(lambda: sim.job_info("job1")["pods"], what="the pod")[0]["name"]
    assert request(sim, "GET", PODS + "/" + pod + "/log").status == 204
    sim.wait_for_phase("job1", "Succeeded")


def test_a_container_lost_with_its_node_is_reported_with_null_times(sim):
    sim.job_script("job1", hold="running")
    assert post(sim, JOBS, job_object("job1")).status == 201
    pod = sim.wait_for_phase("job1", "Running")["name"]
    before = pod_object(sim, pod)["status"]["containerStatuses"][0]
    sim.job_action("job1", "vanish")
    status = pod_object(sim, pod)["status"]
    assert status["phase"] == "Failed"
    (cs,) = status["containerStatuses"]
    assert cs["state"] == {"terminated": {
        "exitCode": 137, "reason": "ContainerStatusUnknown",
        "message": "The container could not be located when the pod was terminated",
        "startedAt": None, "finishedAt": None}}
    assert cs["restartCount"] == before["restartCount"] + 1 and cs["containerID"] == before["containerID"]
    assert not cs["ready"]
    job = json.loads(request(sim, "GET", JOBS + "/job1").body)
    assert job["status"]["failed"] == 1
    # The pod can then be deleted, as any ended pod.
    resp = request(sim, "DELETE", PODS + "/" + pod)
    assert resp.status == 200
    sim.wait_for(lambda: request(sim, "GET", PODS + "/" + pod).status == 404, what="the pod gone")


def test_an_eviction_leaves_only_what_the_eviction_manager_writes(sim):
    sim.job_script("job1", hold="running")
    job = job_object("job1", resources={"requests": {"memory": "8Mi"}, "limits": {}})
    assert post(sim, JOBS, job).status == 201
    pod = sim.wait_for_phase("job1", "Running")["name"]
    started = pod_object(sim, pod)["status"]["startTime"]
    sim.job_action("job1", "evict", resource="memory", usage="20Mi")
    obj = pod_object(sim, pod)
    status = obj["status"]
    assert sorted(status) == ["conditions", "message", "phase", "reason", "startTime"]
    assert (status["phase"], status["reason"], status["startTime"]) == ("Failed", "Evicted", started)
    assert status["message"] == ("The node was low on resource: memory. Container job1-container was using 20Mi, "
                                 "which exceeds its request of 8Mi. ")
    assert [c["type"] for c in status["conditions"]] == ["PodScheduled"]
    assert obj["spec"]["nodeName"] == "simnode-0"
    assert sim.job_info("job1")["pods"][0]["state"] == "terminated"
    sim.wait_for(lambda: json.loads(request(sim, "GET", JOBS + "/job1").body)["status"].get("failed") == 1,
                 what="the job's failed count")
    # A message of its own (another resource, no known use).
    sim.job_script("job2", hold="running")
    assert post(sim, JOBS, job_object("job2")).status == 201
    pod2 = sim.wait_for_phase("job2", "Running")["name"]
    sim.job_action("job2", "evict", resource="ephemeral-storage")
    assert pod_object(sim, pod2)["status"]["message"] == "The node was low on resource: ephemeral-storage. "


def test_the_api_server_s_clock_ahead_of_the_node_s_dates_what_the_api_server_stamps(sim):
    # An object's creation and deletion, a Job's times (the control plane's) and the binding of a
    # pod that the scheduler binds go by the API server's clock; the kubelet's conditions, the
    # pod's start and its container's times by the node's. A pod that names its node is never
    # bound: the kubelet's first status adds its PodScheduled under the node's clock.
    ahead = 600
    assert sim.api_server_ahead(ahead) == ahead
    assert sim.api_server_ahead() == ahead
    for job_name, node, scheduler_binds in (("job1", "", True), ("job2", "simnode-0", False)):
        sim.job_script(job_name, hold="running")
        job = job_object(job_name)
        job["spec"]["template"]["spec"]["nodeName"] = node
        before = time.time()
        assert post(sim, JOBS, job).status == 201
        pod_name = sim.wait_for_phase(job_name, "Running")["name"]
        pod = pod_object(sim, pod_name)
        job = json.loads(request(sim, "GET", JOBS + "/" + job_name).body)
        after = time.time()

        def by(clock_ahead, stamp, grace=0):
            seconds = calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ"))
            return int(before) + clock_ahead + grace <= seconds <= after + clock_ahead + grace

        conditions = {c["type"]: c["lastTransitionTime"] for c in pod["status"]["conditions"]}
        assert by(ahead, job["metadata"]["creationTimestamp"]) and by(ahead, job["status"]["startTime"])
        assert by(ahead, pod["metadata"]["creationTimestamp"])
        assert by(ahead if scheduler_binds else 0, conditions["PodScheduled"]), (job_name, conditions)
        assert all(by(0, conditions[c]) for c in ("Initialized", "Ready", "ContainersReady")), conditions
        assert by(0, pod["status"]["startTime"])
        assert by(0, pod["status"]["containerStatuses"][0]["state"]["running"]["startedAt"])

        answer = request(sim, "DELETE", PODS + "/" + pod_name + "?gracePeriodSeconds=30")
        after = time.time()
        assert answer.status == 200
        deleted = json.loads(answer.body)
        assert by(ahead, deleted["metadata"]["deletionTimestamp"], grace=30), deleted["metadata"]
    # A reset brings the clocks together again.
    sim.reset()
    assert sim.api_server_ahead() == 0
