"""The simulated cluster's REST side, driven as a user of a real cluster would:
through the official Python client over HTTPS, and on the raw wire."""

import copy
import json

import kubernetes.client as k
import pytest
from kubernetes.client.rest import ApiException

from conftest import make_client
from rawhttp import request

NS = "quarvel"


def job_object(name="job1", **container):
    c = {"name": name + "-container", "image": "busybox:1.36", "command": ["/bin/sh"], "args": ["-c", "echo hi"],
         "stdin": False, "stdinOnce": True, "workingDir": "", "env": [], "ports": [],
         "resources": {"limits": {}}, "volumeMounts": []}
    c.update(container)
    return {"apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name},
            "spec": {"backoffLimit": 0, "template": {
                "metadata": {"name": name, "annotations": {"stdin": "", "user": "alice", "name": "demo"}},
                "spec": {"nodeName": "", "restartPolicy": "Never", "volumes": [], "containers": [c]}}}}


def service_object(job="job1", name="service-1", ports=None):
    return {"apiVersion": "v1", "kind": "Service",
            "metadata": {"name": name, "labels": {"job-name": job}},
            "spec": {"ports": ports if ports is not None else
                     [{"name": "port0", "protocol": "TCP", "port": 9000, "targetPort": 9000}],
                     "selector": {"job-name": job}, "clusterIP": "", "type": "NodePort"}}


def post(sim, path, obj, **kw):
    return request(sim, "POST", path, json.dumps(obj).encode(), {"Content-Type": "application/json"}, **kw)


JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"
SERVICES = "/api/v1/namespaces/quarvel/services"


def test_job_create_fills_server_defaults_and_drops_empty_fields(sim, kube):
    batch = k.BatchV1Api(kube)
    obj = job_object(env=[{"name": "EMPTY", "value": ""}, {"name": "FULL", "value": "x"}],
                     ports=[{"containerPort": 8080, "hostPort": 80}],
                     resources={"limits": {"cpu": "0.5", "memory": "1024Mi"}})
    created = kube.sanitize_for_serialization(batch.create_namespaced_job(NS, obj))
    meta = created["metadata"]
    assert meta["uid"] and meta["resourceVersion"] and meta["namespace"] == NS
    assert meta["labels"]["job-name"] == "job1"
    raw = request(sim, "GET", JOBS + "/job1")
    job = json.loads(raw.body)
    assert raw.status == 200
    assert job["kind"] == "Job" and job["apiVersion"] == "batch/v1"
    assert len(job["metadata"]["creationTimestamp"]) == 20 and job["metadata"]["creationTimestamp"].endswith("Z")
    template = job["spec"]["template"]
    assert template["metadata"]["labels"]["job-name"] == "job1"
    assert template["metadata"]["annotations"] == {"stdin": "", "user": "alice", "name": "demo"}
    c = template["spec"]["containers"][0]
    # Empty strings, false booleans and empty lists are left out, as the Go encoder does.
    assert c["env"] == [{"name": "EMPTY"}, {"name": "FULL", "value": "x"}]
    for absent in ("workingDir", "stdin", "volumeMounts"):
        assert absent not in c
    assert "nodeName" not in template["spec"] and "volumes" not in template["spec"]
    assert c["ports"] == [{"containerPort": 8080, "hostPort": 80, "protocol": "TCP"}]
    assert c["resources"] == {"limits": {"cpu": "500m", "memory": "1Gi"}}
    assert c["stdinOnce"] is True
    assert created["status"] == {}


def test_create_answers_201_and_duplicate_409(sim):
    first = post(sim, JOBS, job_object())
    assert first.status == 201
    second = post(sim, JOBS, job_object())
    body = json.loads(second.body)
    assert second.status == 409
    assert body["kind"] == "Status" and body["reason"] == "AlreadyExists" and body["code"] == 409
    assert body["message"] == 'jobs.batch "job1" already exists'


@pytest.mark.parametrize("path", [JOBS + "/nope", SERVICES + "/nope", "/api/v1/namespaces/quarvel/pods/nope"])
def test_missing_objects_give_404_status(sim, path):
    for method in ("GET", "DELETE"):
        resp = request(sim, method, path)
        body = json.loads(resp.body)
        assert resp.status == 404
        assert body["kind"] == "Status" and body["reason"] == "NotFound" and body["status"] == "Failure"
        assert body["details"]["name"] == "nope" and '"nope" not found' in body["message"]


def _set(obj, path, value):
    cur = obj
    keys = path.split("/")
    for key in keys[:-1]:
        cur = cur[int(key)] if isinstance(cur, list) else cur[key]
    cur[keys[-1]] = value


INVALID_JOBS = [
    # (what, path in the job object, value, status, field named in the answer)
    ("restart policy Always", "spec/template/spec/restartPolicy", "Always", 422, "restartPolicy"),
    ("empty image", "spec/template/spec/containers/0/image", "", 422, "image"),
    ("mount of no volume", "spec/template/spec/containers/0/volumeMounts", [{"name": "mount0", "mountPath": "/x"}],
     422, "volumeMounts[0].name"),
    ("port 0", "spec/template/spec/containers/0/ports", [{"containerPort": 0}], 422, "containerPort"),
    ("lower-case protocol", "spec/template/spec/containers/0/ports", [{"containerPort": 80, "protocol": "tcp"}],
     422, "protocol"),
    ("env name with blank", "spec/template/spec/containers/0/env", [{"name": "A B", "value": "1"}], 422, "env[0]"),
    ("container port as text", "spec/template/spec/containers/0/ports", [{"containerPort": "8080"}], 400,
     "containerPort"),
    ("quantity with unknown suffix", "spec/template/spec/containers/0/resources", {"limits": {"memory": "1K"}},
     400, "quantities"),
    ("name with capitals", "metadata/name", "Job1", 422, "metadata.name"),
    ("name longer than a label", "metadata/name", "a" * 64, 422, "63"),
    ("huge annotations", "spec/template/metadata/annotations", {"stdin": "x" * 262200}, 422, "annotations"),
    ("negative backoff", "spec/backoffLimit", -1, 422, "backoffLimit"),
    ("host path going up", "spec/template/spec/volumes", [{"name": "v", "hostPath": {"path": "/srv/../etc"}}], 422,
     "must not contain '..'"),
    ("user id beyond 31 bits", "spec/template/spec/securityContext", {"runAsUser": 2147483648}, 422, "runAsUser"),
]


@pytest.mark.parametrize("what,path,value,status,field", INVALID_JOBS, ids=[c[0] for c in INVALID_JOBS])
def test_invalid_jobs_are_refused(sim, what, path, value, status, field):
    obj = job_object()
    _set(obj, path, value)
    resp = post(sim, JOBS, obj)
    body = json.loads(resp.body)
    assert resp.status == status, body
    assert body["kind"] == "Status" and body["code"] == status
    assert field in body["message"]
    assert request(sim, "GET", JOBS).status == 200
    assert json.loads(request(sim, "GET", JOBS).body)["items"] == []


def test_unknown_fields_are_dropped_with_a_warning(sim):
    obj = job_object()
    obj["spec"]["template"]["spec"]["containers"][0]["bogus"] = 1
    resp = post(sim, JOBS, obj)
    assert resp.status == 201
    assert "bogus" in resp.headers.get("warning", "")
    assert "bogus" not in json.loads(resp.body)["spec"]["template"]["spec"]["containers"][0]


def test_post_without_json_content_type_is_415(sim):
    resp = request(sim, "POST", JOBS, json.dumps(job_object()).encode(), {"Content-Type": "text/plain"})
    assert resp.status == 415


def test_service_gets_node_ports_and_defaults(sim, kube):
    core = k.CoreV1Api(kube)
    ports = [{"name": "port0", "protocol": "TCP", "port": 9000, "targetPort": 9000},
             {"name": "port2", "protocol": "UDP", "port": 53, "targetPort": 53}]
    core.create_namespaced_service(NS, service_object(ports=ports))
    core.create_namespaced_service(NS, service_object(job="other", name="service-2"))
    found = core.list_namespaced_service(NS, label_selector="job-name=job1").items
    assert [s.metadata.name for s in found] == ["service-1"]
    svc = json.loads(request(sim, "GET", SERVICES + "/service-1").body)
    node_ports = [p["nodePort"] for p in svc["spec"]["ports"]]
    assert all(30000 <= p <= 32767 for p in node_ports) and len(set(node_ports)) == 2
    assert [p["protocol"] for p in svc["spec"]["ports"]] == ["TCP", "UDP"]
    assert svc["spec"]["clusterIP"].startswith("10.96.") and svc["spec"]["type"] == "NodePort"
    taken = service_object(name="service-3", ports=[dict(ports[0], nodePort=node_ports[0])])
    resp = post(sim, SERVICES, taken)
    assert resp.status == 422 and "already allocated" in json.loads(resp.body)["message"]


INVALID_SERVICES = [
    ("lower-case protocol", [{"name": "port0", "protocol": "tcp", "port": 9000, "targetPort": 9000}], "protocol"),
    ("two ports without names", [{"port": 1}, {"port": 2}], "name"),
    ("node port out of range", [{"name": "p", "port": 1, "nodePort": 80}], "30000-32767"),
    ("no ports", [], "spec.ports"),
    ("one port and protocol twice", [{"name": "a", "port": 80, "targetPort": 80},
                                     {"name": "b", "port": 80, "targetPort": 81}], "spec.ports[1]: Duplicate value"),
]


@pytest.mark.parametrize("what,ports,field", INVALID_SERVICES, ids=[c[0] for c in INVALID_SERVICES])
def test_invalid_services_are_refused(sim, what, ports, field):
    resp = post(sim, SERVICES, service_object(ports=ports))
    assert resp.status == 422
    assert field in json.loads(resp.body)["message"]


def test_job_pod_runs_to_its_scripted_end(sim, kube):
    core, batch = k.CoreV1Api(kube), k.BatchV1Api(kube)
    sim.next_script(exitCode=3, hostIP="10.1.2.3")
    batch.create_namespaced_job(NS, job_object())
    sim.wait_for_phase("job1", "Failed")
    pods = core.list_namespaced_pod(NS, label_selector="job-name=job1").items
    assert len(pods) == 1
    pod = pods[0]
    assert pod.metadata.name.startswith("job1-") and pod.metadata.labels["job-name"] == "job1"
    assert pod.status.host_ip == "10.1.2.3"
    term = pod.status.container_statuses[0].state.terminated
    assert term.exit_code == 3 and term.reason == "Error" and term.finished_at is not None
    job = sim.wait_for(lambda: batch.read_namespaced_job("job1", NS).status.conditions, what="job condition")
    assert [(c.type, c.reason) for c in job] == [("Failed", "BackoffLimitExceeded")]
    # A succeeding job completes with exit code 0 kept in the answer.
    batch.create_namespaced_job(NS, job_object("job2"))
    sim.wait_for_phase("job2", "Succeeded")
    raw = json.loads(request(sim, "GET", "/api/v1/namespaces/quarvel/pods?labelSelector=job-name=job2").body)
    assert raw["items"][0]["status"]["containerStatuses"][0]["state"]["terminated"]["exitCode"] == 0
    assert "kind" not in raw["items"][0]
    conditions = batch.read_namespaced_job("job2", NS).status.conditions
    assert [c.type for c in conditions] == ["Complete"]


def test_the_pods_of_ended_jobs_are_garbage_collected(sim, kube):
    # After gcSeconds on their own, or when asked; the Jobs keep their status.
    core, batch = k.CoreV1Api(kube), k.BatchV1Api(kube)
    sim.next_script(gcSeconds=0.1)
    batch.create_namespaced_job(NS, job_object())
    sim.next_script(exitCode=2)
    batch.create_namespaced_job(NS, job_object("job2"))
    sim.wait_for_phase("job2", "Failed")
    assert len(sim.job_action("job2", "gc")["collected"]) == 1
    for name in ("job1", "job2"):
        sim.wait_for(lambda: not core.list_namespaced_pod(NS, label_selector="job-name=" + name).items,
                     what="the pods of %s collected" % name)
    job1, job2 = (batch.read_namespaced_job(name, NS).status for name in ("job1", "job2"))
    assert [c.type for c in job1.conditions] == ["Complete"] and job1.succeeded == 1 and job1.completion_time
    assert [c.type for c in job2.conditions] == ["Failed"] and job2.failed == 1


def test_backoff_limit_starts_new_pods(sim, kube):
    batch = k.BatchV1Api(kube)
    sim.next_script(exitCode=1)
    obj = job_object()
    obj["spec"]["backoffLimit"] = 1
    batch.create_namespaced_job(NS, obj)
    sim.wait_for(lambda: len(sim.job_info("job1")["pods"]) == 2 and
                 all(p["phase"] == "Failed" for p in sim.job_info("job1")["pods"]), what="two failed pods")
    status = sim.wait_for(lambda: batch.read_namespaced_job("job1", NS).status.conditions and
                          batch.read_namespaced_job("job1", NS).status)
    assert status.failed == 2


def test_job_delete_orphans_pods_unless_told_otherwise(sim, kube):
    core, batch = k.CoreV1Api(kube), k.BatchV1Api(kube)
    sim.set_defaults(hold="running")
    batch.create_namespaced_job(NS, job_object("orphan"))
    batch.create_namespaced_job(NS, job_object("cascade"))
    sim.wait_for_phase("orphan", "Running")
    sim.wait_for_phase("cascade", "Running")
    assert request(sim, "DELETE", JOBS + "/orphan").status == 200
    pods = core.list_namespaced_pod(NS, label_selector="job-name=orphan").items
    assert len(pods) == 1 and pods[0].metadata.owner_references is None and pods[0].status.phase == "Running"
    batch.delete_namespaced_job("cascade", NS, propagation_policy="Background")
    sim.wait_for(lambda: not core.list_namespaced_pod(NS, label_selector="job-name=cascade").items,
                 what="cascaded pod deletion")
    # A pod deleted with no grace period goes at once.
    name = pods[0].metadata.name
    assert request(sim, "DELETE", "/api/v1/namespaces/quarvel/pods/%s?gracePeriodSeconds=0" % name).status == 200
    assert request(sim, "GET", "/api/v1/namespaces/quarvel/pods/" + name).status == 404


def test_a_job_being_deleted_stays_readable_until_its_pods_are_gone(sim, kube):
    core, batch = k.CoreV1Api(kube), k.BatchV1Api(kube)
    sim.set_defaults(hold="running")
    for name in ("orphan", "foreground"):
        batch.create_namespaced_job(NS, job_object(name))
        sim.wait_for_phase(name, "Running")

    # Orphaned: marked for deletion with the finalizer "orphan" while its pod runs on.
    answer = request(sim, "DELETE", JOBS + "/orphan")
    assert answer.status == 200
    marked = batch.read_namespaced_job("orphan", NS)
    assert marked.metadata.deletion_timestamp is not None and marked.metadata.finalizers == ["orphan"]
    assert json.loads(answer.body)["metadata"]["finalizers"] == ["orphan"]
    assert request(sim, "DELETE", JOBS + "/orphan").status == 200
    (pod,) = core.list_namespaced_pod(NS, label_selector="job-name=orphan").items
    core.delete_namespaced_pod(pod.metadata.name, NS, grace_period_seconds=0)
    sim.wait_for(lambda: request(sim, "GET", JOBS + "/orphan").status == 404, what="the orphaning Job gone")

    # Foreground: marked with "foregroundDeletion" until its pods, deleted first, are gone.
    batch.delete_namespaced_job("foreground", NS, propagation_policy="Foreground")
    sim.wait_for(lambda: request(sim, "GET", JOBS + "/foreground").status == 404, what="the Job gone")
    assert not core.list_namespaced_pod(NS, label_selector="job-name=foreground").items


def test_job_merge_patch_changes_annotations_and_the_mutable_spec_fields(sim, kube):
    batch = k.BatchV1Api(kube)
    batch.create_namespaced_job(NS, job_object("patched"))
    batch.patch_namespaced_job("patched", NS, {"metadata": {"annotations": {"quarvel/suspended": "x"}}})
    assert batch.read_namespaced_job("patched", NS).metadata.annotations == {"quarvel/suspended": "x"}
    answer = request(sim, "PATCH", JOBS + "/patched", body=b'{"metadata":{"annotations":{"quarvel/suspended":null}}}',
                     headers={"Content-Type": "application/merge-patch+json"})
    assert answer.status == 200 and "annotations" not in json.loads(answer.body)["metadata"]
    assert request(sim, "PATCH", JOBS + "/patched", body=b'{"spec":{"completionMode":"Indexed"}}',
                   headers={"Content-Type": "application/merge-patch+json"}).status == 422
    # As an API server: the back-off limit may change (the Job controller reads it at each failure).
    answer = request(sim, "PATCH", JOBS + "/patched", body=b'{"spec":{"backoffLimit":3}}',
                     headers={"Content-Type": "application/merge-patch+json"})
    assert answer.status == 200 and json.loads(answer.body)["spec"]["backoffLimit"] == 3
    assert request(sim, "PATCH", JOBS + "/patched", body=b'{}',
                   headers={"Content-Type": "application/json"}).status == 415
    assert request(sim, "PATCH", JOBS + "/missing", body=b'{}',
                   headers={"Content-Type": "application/merge-patch+json"}).status == 404


def test_the_status_subresource_of_a_job_takes_a_merge_patch_of_the_status_only(sim, kube):
    batch = k.BatchV1Api(kube)
    sim.next_script(hold="running")
    batch.create_namespaced_job(NS, job_object("written"))
    condition = {"type": "Complete", "status": "False", "lastTransitionTime": "2026-12-15T05:00:00Z"}
    answer = request(sim, "PATCH", JOBS + "/written/status",
                     body=json.dumps({"status": {"conditions": [condition]},
                                      "metadata": {"annotations": {"ignored": "yes"}}}).encode(),
                     headers={"Content-Type": "application/merge-patch+json"})
    assert answer.status == 200, answer.body
    job = batch.read_namespaced_job("written", NS)
    assert [(c.type, c.status) for c in job.status.conditions] == [("Complete", "False")]
    assert job.status.active == 1 and not job.metadata.annotations
    assert request(sim, "PATCH", JOBS + "/missing/status", body=b'{}',
                   headers={"Content-Type": "application/merge-patch+json"}).status == 404
    sim.job_action("written", "release")


def test_an_image_that_never_pulls_keeps_the_pod_pending(sim, kube):
    core = k.CoreV1Api(kube)
    sim.next_script(imagePull="never")
    post(sim, JOBS, job_object("nopull"))

    def backing_off():
        pods = core.list_namespaced_pod(NS, label_selector="job-name=nopull").items
        waiting = pods and pods[0].status.container_statuses and pods[0].status.container_statuses[0].state.waiting
        return waiting and waiting.reason == "ImagePullBackOff" and pods[0].status.phase == "Pending"
    sim.wait_for(backing_off, what="the pull given up")


def test_a_held_request_goes_on_when_released(sim):
    import threading
    sim.fault(path=JOBS, method="POST", action="hold")
    answers = []
    thread = threading.Thread(target=lambda: answers.append(post(sim, JOBS, job_object("held"))))
    thread.start()
    sim.wait_for(lambda: sim.held() == 1, what="the held request")
    assert request(sim, "GET", JOBS + "/held").status == 404
    assert sim.release_held() == 1
    thread.join(10)
    assert request(sim, "GET", JOBS + "/held").status == 200


@pytest.mark.parametrize("token,status", [(None, 401), ("wrong", 401), ("default", 200)])
def test_bearer_token_is_required(sim, token, status):
    for tls in (False, True):
        resp = request(sim, "GET", JOBS, tls=tls, token=token)
        assert resp.status == status
        if status == 401:
            body = json.loads(resp.body)
            assert body["reason"] == "Unauthorized" and body["code"] == 401


def test_official_client_with_wrong_token_gets_401(sim):
    client = make_client(sim, token="nope")
    with pytest.raises(ApiException) as e:
        k.BatchV1Api(client).list_namespaced_job(NS)
    assert e.value.status == 401
    client.close()


def test_large_bodies_go_chunked_small_ones_with_length(sim):
    small = request(sim, "GET", JOBS)
    assert "content-length" in small.headers and "transfer-encoding" not in small.headers
    obj = job_object()
    obj["spec"]["template"]["metadata"]["annotations"]["stdin"] = "x" * 3000
    post(sim, JOBS, obj)
    big = request(sim, "GET", JOBS)
    assert big.headers.get("transfer-encoding") == "chunked" and big.final_chunk
    assert len(big.body) >= 2048 and json.loads(big.body)["items"][0]["metadata"]["name"] == "job1"
    assert big.body.endswith(b"\n")


def test_request_log_records_headers_in_order_without_the_token(sim):
    post(sim, JOBS, job_object())
    log = sim.requests(JOBS)
    assert log[-1]["method"] == "POST" and log[-1]["authorized"]
    names = [h[0] for h in log[-1]["headers"]]
    assert names.index("Host") < names.index("Authorization") < names.index("Content-Length")
    assert dict(log[-1]["headers"])["Authorization"] == "Bearer <redacted>"
    assert sim.token not in json.dumps(log)
