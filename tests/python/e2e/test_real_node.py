"""The real cluster's node agent as the official Kubernetes client sees it
through the real API server: pods bound and run from their command lines,
images that never pull, exec in an image without bash, followed logs, and pod
metrics through the aggregation layer."""

import pytest

from clusters import RealE2eCluster

NAMESPACE = "quarvel"


@pytest.fixture
def real(real_process):
    cluster = RealE2eCluster(real_process)
    cluster.reset()
    return cluster


@pytest.fixture
def core_api(real_process):
    from kubernetes import client
    cfg = client.Configuration()
    cfg.host = real_process.https_url
    cfg.ssl_ca_cert = real_process.ca_file
    cfg.api_key = {"authorization": "Bearer " + real_process.admin_token}
    return client.CoreV1Api(client.ApiClient(cfg))


def post_job(real, name, image, command):
    real.real.api("POST", "/apis/batch/v1/namespaces/%s/jobs" % NAMESPACE, {
        "apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name},
        "spec": {"backoffLimit": 0, "template": {"spec": {"restartPolicy": "Never", "containers": [
            {"name": "main", "image": image, "command": ["/bin/sh", "-c", command]}]}}}})


def pod_of(real, job):
    items = real.get("/api/v1/namespaces/%s/pods?labelSelector=job-name=%s" % (NAMESPACE, job))["items"]
    return items[0] if items else None


def container_state(real, job):
    pod = pod_of(real, job)
    statuses = (pod or {}).get("status", {}).get("containerStatuses") or [{}]
    return pod and pod["status"].get("phase"), statuses[0].get("state", {})


def exec_in(core_api, pod, command):
    from kubernetes.stream import stream
    resp = stream(core_api.connect_get_namespaced_pod_exec, pod, NAMESPACE, command=command, stderr=True,
                  stdin=False, stdout=True, tty=False, _preload_content=False)
    resp.run_forever(timeout=10)
    return resp.read_stdout(), resp.read_channel(3)


def test_a_pod_runs_its_command_line(real, core_api):
    post_job(real, "lines", "busybox:1.36", "echo first; sleep 0.2; echo second; exit 3")
    real.wait_for(lambda: container_state(real, "lines")[0] == "Failed", timeout=20, what="the pod's end")
    phase, state = container_state(real, "lines")
    assert state["terminated"]["exitCode"] == 3
    pod = pod_of(real, "lines")
    assert pod["spec"]["nodeName"] == "quarvel-node" and pod["status"]["hostIP"] == "127.0.0.1"
    assert core_api.read_namespaced_pod_log(pod["metadata"]["name"], NAMESPACE) == "first\nsecond\n"


def test_an_image_that_never_pulls_keeps_the_pod_pending(real):
    post_job(real, "pull", "quarvel/unpullable:1", "echo never")
    real.wait_for(lambda: container_state(real, "pull")[1].get("waiting", {}).get("reason") == "ImagePullBackOff",
                  timeout=20, what="the image pull back-off")
    assert container_state(real, "pull")[0] == "Pending"


def test_exec_without_bash_fails_on_the_error_channel_and_metrics_are_served(real, core_api):
    post_job(real, "nobash", "quarvel/nobash:1", "echo hi; sleep infinity")
    real.wait_for(lambda: container_state(real, "nobash")[0] == "Running", timeout=20, what="the pod running")
    name = pod_of(real, "nobash")["metadata"]["name"]

    out, error = exec_in(core_api, name, ["/bin/bash"])
    assert out == "" and '"status":"Failure"' in error and "executable file not found" in error
    out, error = exec_in(core_api, name, ["echo", "hello"])
    assert out == "hello\n" and '"status":"Success"' in error

    def metrics():
        answer = real.real.api("GET", "/apis/metrics.k8s.io/v1beta1/namespaces/%s/pods/%s" % (NAMESPACE, name),
                               ok=(200, 404))
        return answer.get("kind") == "PodMetrics" and answer
    usage = real.wait_for(metrics, timeout=10, what="the pod's metrics")["containers"][0]["usage"]
    assert set(usage) == {"cpu", "memory"}
    real.job_action("nobash", "finish", exitCode=0)
