"""A job's road through the real plugin and a cluster: submission, status,
output and resource streams, ports, standard input, control and job-state
queries. Tests taking `cluster` run against the simulated and the real
cluster; those taking `sim` need the simulated cluster's fault control."""


import subprocess

import pytest
from simcluster.pidns import split_plugin_traps

from quarvel_driver import (ErrorCode, JobOperation, ResponseType, job_control, job_network, job_output,
                            resource_utilization, sample_job, cluster_info)

from e2e_support import TERMINAL, error_of, job_pods, job_services, jobs_of, statuses, submit, subscribe_all


def wait_terminal(driver, job_id, timeout=10.0):
    return driver.wait_for(lambda o: o.get("messageType") == ResponseType.JOB_STATUS and o.get("id") == job_id
                           and o.get("status") in TERMINAL, timeout, what="the end of job %s" % job_id)


def test_submission_runs_to_finished_with_status_output_and_resources(cluster, plugin):
    # The pod runs until the test has its figures and output: on a loaded machine a pod of a fixed
    # run time could end before the first metrics poll, and a job that has ended has no figures.
    cluster.next_script(hold="running", output=["first line\n", "second line\n"], outputInterval=0.1,
                        cpu="250000000n", memory="20480Ki", metricsDelaySeconds=0)
    subscribe_all(plugin)
    job_id = submit(plugin, sample_job(name="road"))
    assert len(job_id) == 48 and job_id.endswith("3d3d")

    plugin.wait_for_status(job_id, "Running")
    output_rid = plugin.request(job_output, job_id, username="alice")
    resource_rid = plugin.request(resource_utilization, job_id, username="alice")

    metrics = plugin.wait_for_response(resource_rid, ResponseType.JOB_RESOURCE_UTILIZATION, timeout=10)
    assert metrics["cpuPercent"] == 25.0
    assert metrics["virtualMemory"] == 20.0
    plugin.wait_for(lambda o: "second line" in o.get("output", "") and o in plugin.responses_to(output_rid),
                    timeout=10, what="the second line")
    cluster.job_action(job_id, "release")

    done = plugin.wait_for_response(output_rid, ResponseType.JOB_OUTPUT, timeout=10, complete=True)
    records = [o for o in plugin.responses_to(output_rid) if o.get("messageType") == ResponseType.JOB_OUTPUT]
    text = "".join(o.get("output", "") for o in records)
    assert text == "first line\nsecond line\n"
    assert {o.get("outputType") for o in records if "output" in o} == {"mixed"}
    assert [o["seqId"] for o in records] == list(range(1, len(records) + 1))
    assert done is records[-1]

    final = wait_terminal(plugin, job_id)
    assert final["status"] == "Finished"
    assert statuses(plugin, job_id) == ["Pending", "Running", "Finished"]
    (job,) = jobs_of(plugin, job_id, user="alice")
    assert job["exitCode"] == 0 and job["host"] == cluster.host_ip

    network = plugin.wait_for_response(plugin.request(job_network, job_id, username="alice"))
    assert network["messageType"] == ResponseType.JOB_NETWORK
    assert network["host"] == cluster.host_ip and network["ipAddresses"] == [cluster.host_ip]


def test_cluster_info_and_refused_submissions(sim, plugin):
    info = plugin.wait_for_response(plugin.request(cluster_info, username="alice"))
    assert info["supportsContainers"] is True
    assert info["queues"] == [] and info["config"] == []
    assert info["resourceLimits"] == [{"type": "cpuCount", "value": ""}, {"type": "memory", "value": ""}]

    from quarvel_driver import submit_job
    no_container = sample_job(exe="/bin/true")
    del no_container["container"]
    answer = plugin.wait_for_response(plugin.request(submit_job, no_container, username="alice"))
    assert error_of(answer) == (ErrorCode.BAD_REQUEST, "container required")

    # A command text that the kernel would not pass to the container's shell, with the plugin's
    # line of traps before it in the same argument: the container could never start.
    answer = plugin.wait_for_response(plugin.request(submit_job, sample_job(command="echo " + "x" * 130000),
                                                     username="alice"))
    code, message = error_of(answer)
    assert code == ErrorCode.BAD_REQUEST, answer
    assert message.startswith("command too long: the command text of a shell job (its command and args) is "
                              "130005 bytes, at most "), message
    assert jobs_of(plugin) == [] and not [r for r in sim.requests("/apis/batch/v1/namespaces/quarvel/jobs")
                                          if r["method"] == "POST"]

    # The cluster refuses the Job: nothing enters the table.
    sim.fault(path="/apis/batch/v1/namespaces/quarvel/jobs", method="POST", action="status", status=500)
    answer = plugin.wait_for_response(plugin.request(submit_job, sample_job(), username="alice"))
    assert error_of(answer) == (ErrorCode.BACK_END_FAILURE, "Kubernetes API failure")
    assert jobs_of(plugin) == []


def test_unpublished_ports_get_a_service_and_node_ports(cluster, plugin):
    cluster.next_script(hold="running")
    subscribe_all(plugin)
    job_id = submit(plugin, sample_job(exposedPorts=[{"targetPort": 8080, "protocol": "TCP"},
                                                     {"targetPort": 9090, "publishedPort": 39090}]))
    plugin.wait_for_status(job_id, "Running")

    def published():
        (job,) = jobs_of(plugin, job_id)
        ports = {p["targetPort"]: p.get("publishedPort") for p in job["exposedPorts"]}
        return ports if ports.get(8080) else None
    ports = cluster.wait_for(published, timeout=5, what="the node port of 8080")
    assert 30000 <= ports[8080] <= 32767
    assert ports[9090] == 39090

    (service,) = job_services(cluster, job_id)
    assert service["spec"]["type"] == "NodePort"
    assert [p["nodePort"] for p in service["spec"]["ports"]] == [ports[8080]]
    cluster.job_action(job_id, "release")
    wait_terminal(plugin, job_id)


@pytest.mark.parametrize("fault", [dict(action="status", status=503, count=2), dict(action="reset", count=1),
                                   dict(action="cut", count=1)],
                         ids=["refused twice", "connection closed", "created with its answer lost"])
def test_a_service_creation_that_fails_is_tried_again(cluster, sim, plugin, fault):
    # The Service of a job's unpublished port is refused when the job first runs (an API server
    # under load or restarting), or is created with its answer lost: the port is published all the
    # same, by one Service, and without a restart of the plugin.
    services = "/api/v1/namespaces/quarvel/services"
    sim.fault(path=services, match="exact", method="POST", **fault)
    sim.next_script(hold="running")
    subscribe_all(plugin)
    job_id = submit(plugin, sample_job(exposedPorts=[{"targetPort": 8080}]))
    plugin.wait_for_status(job_id, "Running")

    def published():
        (job,) = jobs_of(plugin, job_id)
        return job["exposedPorts"][0].get("publishedPort")
    port = cluster.wait_for(published, timeout=10, what="the node port of 8080")
    (service,) = job_services(cluster, job_id)
    assert [p["nodePort"] for p in service["spec"]["ports"]] == [port]
    assert len([r for r in sim.requests(services) if r["method"] == "POST"]) == fault["count"] + 1
    network = plugin.wait_for_response(plugin.request(job_network, job_id, username="alice"))
    assert network["host"] == cluster.host_ip
    cluster.job_action(job_id, "release")
    wait_terminal(plugin, job_id)


def test_published_ports_only_make_no_service(cluster, plugin):
    subscribe_all(plugin)
    job_id = submit(plugin, sample_job(exposedPorts=[{"targetPort": 9090, "publishedPort": 39090}]))
    wait_terminal(plugin, job_id)
    assert job_services(cluster, job_id) == []
    if cluster.name == "simulated":
        posts = cluster.sim.requests("/api/v1/namespaces/quarvel/services")
        assert not [r for r in posts if r["method"] == "POST"]


def test_standard_input_reaches_the_pod(cluster, plugin):
    # The pod runs until its standard input has come: on a loaded machine a pod of a fixed run time
    # could end before the plugin's attach.
    cluster.next_script(hold="running", echoStdin=True, output=[])
    subscribe_all(plugin)
    rid_before = None
    job_id = submit(plugin, sample_job(stdin="line for the pod\n"))
    plugin.wait_for_status(job_id, "Running")

    def delivered():
        sessions = cluster.attach_sessions(job=job_id)
        return sessions and "line for the pod" in str(sessions)
    cluster.wait_for(delivered, timeout=10, what="standard input in the pod")
    cluster.job_action(job_id, "release")
    output_rid = plugin.request(job_output, job_id, username="alice")
    plugin.wait_for_response(output_rid, ResponseType.JOB_OUTPUT, timeout=10, complete=True)
    text = "".join(o.get("output", "") for o in plugin.responses_to(output_rid))
    assert "line for the pod" in text
    assert rid_before is None


def exec_lines(cluster, job_id):
    return [line for session in cluster.exec_sessions(job=job_id) for line in session.get("lines", [])]


def control(plugin, job_id, operation, user="alice"):
    return plugin.wait_for_response(plugin.request(job_control, job_id, operation, username=user), timeout=10)


def test_suspend_resume_stop_with_their_command_lines(cluster, plugin):
    cluster.next_script(hold="running")
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")

    # Wrong states are refused with their texts.
    assert error_of(control(plugin, job_id, JobOperation.RESUME)) == (
        ErrorCode.WRONG_JOB_STATE, "Job must be suspended to resume it")
    assert error_of(control(plugin, job_id, 7)) == (ErrorCode.BAD_REQUEST, "Operation not supported")
    assert error_of(control(plugin, job_id, -1)) == (ErrorCode.BAD_REQUEST, "Operation not supported")

    answer = control(plugin, job_id, JobOperation.SUSPEND)
    assert answer["messageType"] == ResponseType.JOB_CONTROL
    assert answer["statusMessage"] == "Job command completed successfully" and answer["operationComplete"] is True
    plugin.wait_for_status(job_id, "Suspended")
    assert cluster.wait_for(lambda: cluster.job_info(job_id)["pods"][-1]["paused"], what="the pod paused")
    for operation, text in ((JobOperation.SUSPEND, "Job must be running to suspend it"),
                            (JobOperation.STOP, "Job must be running to stop it"),
                            (JobOperation.KILL, "Job must be running to kill it")):
        assert error_of(control(plugin, job_id, operation)) == (ErrorCode.WRONG_JOB_STATE, text)

    assert control(plugin, job_id, JobOperation.RESUME)["messageType"] == ResponseType.JOB_CONTROL
    running = [o for o in plugin.all_responses() if o.get("messageType") == ResponseType.JOB_STATUS
               and o.get("id") == job_id and o.get("status") == "Running"]
    assert len(running) == 2

    assert control(plugin, job_id, JobOperation.STOP)["messageType"] == ResponseType.JOB_CONTROL
    final = wait_terminal(plugin, job_id)
    assert final["status"] == "Finished"
    assert exec_lines(cluster, job_id) == ["kill -STOP -1", "kill -CONT -1", "kill -TERM -1"]
    (job,) = jobs_of(plugin, job_id)
    assert job["exitCode"] == 143


def test_kill_deletes_the_job_and_it_ends_killed(cluster, plugin):
    cluster.next_script(hold="running")
    subscribe_all(plugin)
    job_id = submit(plugin, sample_job(exposedPorts=[{"targetPort": 8080}]))
    plugin.wait_for_status(job_id, "Running")
    cluster.wait_for(lambda: job_services(cluster, job_id), what="the Service")

    answer = control(plugin, job_id, JobOperation.KILL)
    assert answer["messageType"] == ResponseType.JOB_CONTROL
    assert wait_terminal(plugin, job_id)["status"] == "Killed"
    assert job_services(cluster, job_id) == []
    assert job_pods(cluster, job_id) == []
    # A Job deleted without a propagation policy is orphaned: a real server keeps it readable,
    # marked for deletion, until the garbage collector has finished with it.
    cluster.wait_for(lambda: not cluster.job_info(job_id)["exists"], timeout=10, what="the Job gone")
    # A killed job stays in the table until it is pruned.
    assert jobs_of(plugin, job_id)[0]["status"] == "Killed"


def test_control_of_a_job_without_pods_or_with_a_failing_exec(sim, plugin):
    sim.next_script(hold="running")
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")

    sim.fault(path="/api/v1/namespaces/quarvel/pods", method="GET", action="status", status=500)
    assert error_of(control(plugin, job_id, JobOperation.SUSPEND)) == (
        ErrorCode.OPERATION_FAILED, "Failed to perform operation")
    assert jobs_of(plugin, job_id)[0]["status"] == "Running"

    sim.fault(path="/api/v1/namespaces/quarvel/pods", method="GET", action="status", status=200,
              body='{"kind": "PodList", "apiVersion": "v1", "metadata": {}, "items": []}')
    assert error_of(control(plugin, job_id, JobOperation.STOP)) == (
        ErrorCode.WRONG_JOB_STATE, "Job has no running pods")
    sim.job_action(job_id, "release")
    wait_terminal(plugin, job_id)


def test_resumed_job_that_ends_at_once_ends(cluster, plugin):
    # The pod's times have whole seconds; a resume and the end of the pod within one second must
    # still leave the job "Finished".
    cluster.next_script(hold="running")
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    control(plugin, job_id, JobOperation.SUSPEND)
    plugin.wait_for_status(job_id, "Suspended")
    control(plugin, job_id, JobOperation.RESUME)
    cluster.job_action(job_id, "finish", exitCode=0)
    assert wait_terminal(plugin, job_id)["status"] == "Finished"
    assert jobs_of(plugin, job_id)[0]["status"] == "Finished"


def test_a_job_that_ends_while_its_suspend_or_resume_is_answered_stays_ended(sim, plugin):
    # The kill line has run, then the pod ends before the exec's answer has come back: the
    # answer still reports the command's success, but the job stays as the cluster left it.
    subscribe_all(plugin)
    for before, operation in ((None, JobOperation.SUSPEND), (JobOperation.SUSPEND, JobOperation.RESUME)):
        sim.next_script(hold="running")
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        if before is not None:
            control(plugin, job_id, before)
            plugin.wait_for_status(job_id, "Suspended")
        lines = len(exec_lines(sim, job_id))
        sim.job_script(job_id, execStatusDelaySeconds=1.0)

        rid = plugin.request(job_control, job_id, operation, username="alice")
        sim.wait_for(lambda: len(exec_lines(sim, job_id)) > lines, what="the kill line run")
        sim.job_action(job_id, "finish", exitCode=0)
        assert wait_terminal(plugin, job_id)["status"] == "Finished"
        answer = plugin.wait_for_response(rid, timeout=10)
        assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
        assert jobs_of(plugin, job_id)[0]["status"] == "Finished"
        assert statuses(plugin, job_id)[-1] == "Finished", statuses(plugin, job_id)


def test_job_state_queries_filter_and_respect_users(cluster, plugin):
    subscribe_all(plugin)
    a1 = submit(plugin, sample_job(name="a1", user="alice", tags=["red", "big"]), user="alice")
    a2 = submit(plugin, sample_job(name="a2", user="alice", tags=["red"]), user="alice")
    b1 = submit(plugin, sample_job(name="b1", user="bob", tags=["big"]), user="bob")
    for job_id in (a1, a2, b1):
        wait_terminal(plugin, job_id)

    assert {j["id"] for j in jobs_of(plugin, user="alice")} == {a1, a2}
    assert {j["id"] for j in jobs_of(plugin, user="bob")} == {b1}
    assert {j["id"] for j in jobs_of(plugin, user="*")} == {a1, a2, b1}
    assert {j["id"] for j in jobs_of(plugin, user="*", tags=["big"])} == {a1, b1}
    assert {j["id"] for j in jobs_of(plugin, user="alice", tags=["red", "big"])} == {a1}
    assert {j["id"] for j in jobs_of(plugin, user="*", status="Finished")} == {a1, a2, b1}
    assert jobs_of(plugin, user="*", status="Running") == []
    # The request's user replaces the job's user; another user's job is not found.
    from e2e_support import state_of
    assert error_of(state_of(plugin, b1, user="alice"))[0] == ErrorCode.JOB_NOT_FOUND
    assert error_of(control(plugin, b1, JobOperation.KILL, user="alice"))[0] == ErrorCode.JOB_NOT_FOUND
    assert jobs_of(plugin, b1, user="bob")[0]["user"] == "bob"


def full_job(**extra):
    """A job with every field the plugin carries into the cluster."""
    job = sample_job(
        name="every field", user="alice", image="busybox:1.36", command="", exe="/bin/echo",
        args=["one", "two words"], workingDirectory="/tmp", stdin="input line\n",
        container={"image": "busybox:1.36", "runAsUserId": 1000, "runAsGroupId": 1000},
        environment=[{"name": "QUARVEL_A", "value": "a value"}, {"name": "EMPTY", "value": ""}],
        exposedPorts=[{"targetPort": 8080, "protocol": "TCP"}, {"targetPort": 5353, "protocol": "UDP"},
                      {"targetPort": 9090, "publishedPort": 39090, "protocol": "TCP"}],
        mounts=[{"mountPath": "/data", "readOnly": True, "hostMount": {"path": "/srv/data"}},
                {"mountPath": "/shared", "readOnly": False, "nfsMount": {"host": "nfs.example", "path": "/export"}}],
        resourceLimits=[{"type": "cpuCount", "value": "2"}, {"type": "memory", "value": "512Mi"}],
        config=[{"name": "key", "valueType": "string", "value": "v"}], queues=["default"],
        tags=["red", "big"])
    job.update(extra)
    return job


def test_submission_with_every_field_and_its_service(cluster, plugin):
    cluster.next_script(hold="running", echoStdin=True, output=[])
    subscribe_all(plugin)
    job_id = submit(plugin, full_job())
    plugin.wait_for_status(job_id, "Running")

    (kube_job,) = [j for j in cluster.get("/apis/batch/v1/namespaces/quarvel/jobs")["items"]
                   if j["metadata"]["name"] == job_id]
    pod_spec = kube_job["spec"]["template"]["spec"]
    (container,) = pod_spec["containers"]
    assert container["command"] == ["/bin/echo"] and container["args"] == ["one", "two words"]
    assert container["workingDir"] == "/tmp" and container["stdin"] is True
    assert container["resources"]["limits"] == {"cpu": "2", "memory": "512Mi"}
    # Every port with its protocol; those that the Service publishes without a host port.
    assert [(p["containerPort"], p.get("hostPort"), p["protocol"]) for p in container["ports"]] == [
        (8080, None, "TCP"), (5353, None, "UDP"), (9090, 39090, "TCP")]
    assert {m["mountPath"]: m.get("readOnly", False) for m in container["volumeMounts"]} == {
        "/data": True, "/shared": False}
    assert sorted(k for v in pod_spec["volumes"] for k in v if k != "name") == ["hostPath", "nfs"]

    def with_node_ports():
        (job,) = jobs_of(plugin, job_id)
        ports = {p["targetPort"]: p.get("publishedPort") for p in job["exposedPorts"]}
        return ports if ports.get(8080) and ports.get(5353) else None
    ports = cluster.wait_for(with_node_ports, timeout=10, what="the node ports")
    (service,) = job_services(cluster, job_id)
    assert sorted((p["port"], p["protocol"], p["nodePort"]) for p in service["spec"]["ports"]) == sorted(
        [(8080, "TCP", ports[8080]), (5353, "UDP", ports[5353])])
    cluster.wait_for(lambda: "input line" in str(cluster.attach_sessions(job=job_id)), what="standard input")

    cluster.job_action(job_id, "release")
    wait_terminal(plugin, job_id)
    (job,) = jobs_of(plugin, job_id)
    for key, value in (("name", "every field"), ("user", "alice"), ("exe", "/bin/echo"),
                       ("args", ["one", "two words"]), ("workingDirectory", "/tmp"), ("tags", ["red", "big"])):
        assert job[key] == value, key


# What a Kubernetes API server refuses (422) the plugin answers as a failed submission; the two
# clusters must agree on each.
REFUSED = {
    "environment name starting with a digit": dict(environment=[{"name": "1BAD", "value": "x"}]),
    "host path going up": dict(mounts=[{"mountPath": "/data", "hostMount": {"path": "/srv/../etc"}}]),
    "relative NFS path": dict(mounts=[{"mountPath": "/data", "nfsMount": {"host": "nfs.example", "path": "export"}}]),
    "one mount path twice": dict(mounts=[{"mountPath": "/data", "hostMount": {"path": "/a"}},
                                         {"mountPath": "/data", "hostMount": {"path": "/b"}}]),
    "negative memory limit": dict(resourceLimits=[{"type": "memory", "value": "-1Gi"}]),
    "one published port twice": dict(exposedPorts=[{"targetPort": 80, "publishedPort": 30080},
                                                   {"targetPort": 81, "publishedPort": 30080}]),
    "no image": dict(container={"image": ""}),
}


# A port or id out of its range never reaches the cluster: the plugin refuses it itself
# (test_hardening.py).


def test_submissions_the_cluster_refuses(cluster, plugin):
    from quarvel_driver import submit_job
    accepted = []
    for name, extra in REFUSED.items():
        job = sample_job(name=name)
        job.update(extra)
        answer = plugin.wait_for_response(plugin.request(submit_job, job, username="alice"), timeout=10)
        if answer["messageType"] != ResponseType.ERROR:
            accepted.append(name)
            continue
        assert error_of(answer) == (ErrorCode.BACK_END_FAILURE, "Kubernetes API failure"), name
    assert accepted == []
    assert jobs_of(plugin) == []
    assert cluster.get("/apis/batch/v1/namespaces/quarvel/jobs")["items"] == []


def test_a_job_runs_the_texts_it_was_given_dollars_and_all(cluster, plugin):
    # The kubelet expands a container's command, args and environment values before it runs them:
    # "$$" becomes "$" and "$(NAME)" the value of the container's variable NAME. What the
    # container runs is the job's own text, and a shell line prints what the shell alone prints
    # for it (the node agent of the real cluster writes what its echo lines print).
    subscribe_all(plugin)
    env = [{"name": "FOO", "value": "$(HOME)-$$"}, {"name": "HOME", "value": "/home/x"}, {"name": "BAR", "value": "$"}]
    line = "echo '$$' '$(FOO)' 'a$b' '$'; echo '$$$(HOME)'"
    shell = subprocess.run(["/bin/sh", "-c", line], env={"FOO": "f", "HOME": "h"}, capture_output=True, text=True,
                           check=True).stdout
    assert shell == "$$ $(FOO) a$b $\n$$$(HOME)\n"
    cases = [
        dict(command=line, environment=env),
        dict(command="", exe="/opt/$(FOO)/run$", args=["$$", "$(FOO)", "$$(HOME)", "a$"], environment=env),
        dict(command="", args=["--x=$(HOME)", "$$"], environment=env),
    ]
    for program in cases:
        job_id = submit(plugin, sample_job(**program))
        wait_terminal(plugin, job_id)
        ran = cluster.job_info(job_id)["pods"][-1]["ran"]
        assert [e["value"] for e in ran["env"]] == ["$(HOME)-$$", "/home/x", "$"], program
        if program["command"]:
            traps, text = split_plugin_traps(ran["args"][1])
            assert ran["command"] == ["/bin/sh"] and ran["args"][0] == "-c" and traps and text == line, ran
            # the stop's trap line runs as the plugin wrote it: its own "$$" names the shell
            assert '"$quarvel_seen$$ "' in traps, traps
            if cluster.name == "real":
                rid = plugin.request(job_output, job_id, username="alice")
                plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=10, complete=True)
                assert "".join(o.get("output", "") for o in plugin.responses_to(rid)) == shell
        else:
            assert ran.get("command", []) == ([program["exe"]] if program.get("exe") else []), ran
            assert ran["args"] == program["args"], ran
