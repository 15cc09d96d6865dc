"""Job state continuity: no job is lost, brought back or misreported across
restarts of the plugin, gaps of the pod watch, deletions and cut answers.

These tests inject faults that only the simulated cluster offers (they take its
fixture `sim`), and are marked so."""

import signal
import time

import pytest

from quarvel_driver import JobOperation, ResponseType, job_control, sample_job, submit_job

from e2e_support import TERMINAL, error_of, jobs_of, statuses, submit, subscribe_all

SIMULATED_ONLY = pytest.mark.simulated_only

JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"
PODS = "/api/v1/namespaces/quarvel/pods"


def wait_terminal(driver, job_id, timeout=10.0):
    return driver.wait_for(lambda o: o.get("messageType") == ResponseType.JOB_STATUS and o.get("id") == job_id
                           and o.get("status") in TERMINAL, timeout, what="the end of job %s" % job_id)


def stop(driver):
    return driver.stop(timeout=10, signal_first=signal.SIGTERM)


def control(driver, job_id, operation, user="alice"):
    return driver.wait_for_response(driver.request(job_control, job_id, operation, username=user), timeout=10)


def job_object(sim, job_id):
    status, body = sim.kube("GET", JOBS + "/" + job_id)
    assert status == 200, body
    return body


def services_of(sim, job_id):
    status, body = sim.kube("GET", "/api/v1/namespaces/quarvel/services?labelSelector=job-name=" + job_id)
    assert status == 200, body
    return body["items"]


def ports_of(job):
    return sorted((p["targetPort"], p.get("publishedPort"), p["protocol"]) for p in job["exposedPorts"])


@SIMULATED_ONLY
def test_ports_are_recorded_in_the_job_with_their_protocols(sim, plugins):
    # A published UDP port keeps its protocol, and a port that the Service is to publish is
    # recorded in the Job too, so that a plugin started anew knows it before the Service exists.
    first = plugins.start()
    sim.next_script(hold="pending")
    job_id = submit(first, sample_job(exposedPorts=[{"targetPort": 53, "publishedPort": 5353, "protocol": "UDP"},
                                                    {"targetPort": 9000, "protocol": "UDP"}]))
    container = job_object(sim, job_id)["spec"]["template"]["spec"]["containers"][0]
    assert container["ports"] == [{"containerPort": 53, "hostPort": 5353, "protocol": "UDP"},
                                  {"containerPort": 9000, "protocol": "UDP"}]
    assert stop(first) == 0

    second = plugins.start()
    (job,) = jobs_of(second, job_id)
    assert ports_of(job) == [(53, 5353, "UDP"), (9000, None, "UDP")]
    sim.job_action(job_id, "release")
    assert stop(second) == 0


def pod_of(sim, job_id):
    pods = [p for p in sim.job_info(job_id)["pods"] if not p["deleted"]]
    assert pods, "job %s has no pod" % job_id
    return pods[-1]["name"]


def break_the_watch(sim):
    """Ends the running pod watch and makes every new one fail until the faults are cleared."""
    sim.fault(path=PODS, method="GET", query="watch", action="status", status=500, count=100000)
    sim.stream_fault(stream="watch", action="drop")


def watch_attempts(sim):
    return len([r for r in sim.requests(PODS) if "watch" in r["query"]])


@SIMULATED_ONLY
def test_a_job_that_never_starts_can_be_killed(sim, plugin):
    subscribe_all(plugin)
    sim.next_script(imagePull="never")
    job_id = submit(plugin)
    sim.wait_for(lambda: "ImagePullBackOff" in str(sim.kube("GET", PODS)[1]), what="the image pull given up")
    assert [j["status"] for j in jobs_of(plugin, job_id)] == ["Pending"]

    answer = control(plugin, job_id, JobOperation.KILL)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    assert wait_terminal(plugin, job_id)["status"] == "Killed"
    assert not sim.job_info(job_id)["exists"]
    assert sim.kube("GET", PODS + "?labelSelector=job-name=" + job_id)[1]["items"] == []


@SIMULATED_ONLY
def test_a_pod_deleted_while_the_watch_is_down_is_followed_by_its_replacement(sim, plugin):
    subscribe_all(plugin)
    sim.next_script(hold="running")
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")

    before = watch_attempts(sim)
    break_the_watch(sim)
    # kubectl delete pod --force, while the plugin cannot watch: the Job controller counts the
    # removed pod nowhere and starts another one, which runs the program again.
    first = pod_of(sim, job_id)
    status, _ = sim.kube("DELETE", PODS + "/" + first + "?gracePeriodSeconds=0")
    assert status == 200
    sim.wait_for(lambda: pod_of(sim, job_id) != first and sim.job_info(job_id)["pods"][-1]["state"] == "running",
                 what="the replacement running")
    sim.wait_for(lambda: watch_attempts(sim) >= before + 2, what="failed watches")
    sim.clear_faults()

    # The job goes on with the replacement, and ends as the replacement ends.
    sim.job_action(job_id, "finish", exitCode=0)
    assert wait_terminal(plugin, job_id)["status"] == "Finished"
    assert jobs_of(plugin, job_id)[0].get("exitCode") == 0
    assert statuses(plugin, job_id) == ["Pending", "Running", "Finished"]


@SIMULATED_ONLY
def test_a_kill_ends_the_job_even_when_no_pod_event_arrives(sim, plugin):
    subscribe_all(plugin)
    sim.next_script(hold="running")
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")

    break_the_watch(sim)
    answer = control(plugin, job_id, JobOperation.KILL)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    assert wait_terminal(plugin, job_id, timeout=5)["status"] == "Killed"
    assert jobs_of(plugin, job_id)[0]["status"] == "Killed"
    sim.clear_faults()


def next_second():
    """Waits for the next whole second of the clock, as pruning and the cluster's times compare
    whole seconds."""
    now = time.time()
    time.sleep(int(now) + 1.05 - now)


@SIMULATED_ONLY
def test_pruned_jobs_never_come_back(sim, plugins):
    # Jobs deleted without a propagation policy orphan their pods: the Job stays readable, marked
    # for deletion, until its pods are gone. Their pods' deletion must not bring them back.
    first = plugins.start()
    subscribe_all(first)
    done = [submit(first) for _ in range(6)]
    for job_id in done:
        wait_terminal(first, job_id)
    assert stop(first) == 0
    next_second()

    second = plugins.start(expiry=0)
    second.wait_for_log("Pruning 6 jobs")
    sim.wait_for(lambda: sim.state()["jobs"] == [] and sim.state()["pods"] == [] or
                 not any(not p["deleted"] for p in sim.state()["pods"]), what="the Jobs and pods deleted")
    sim.wait_for(lambda: sim.state()["jobs"] == [], what="the Jobs gone")
    sim.wait_for(lambda: jobs_of(second) == [], what="the jobs removed")
    for _ in range(10):
        assert jobs_of(second) == []
    assert "Job repo did not contain job" not in second.stderr_text()
    assert stop(second) == 0


@SIMULATED_ONLY
def test_a_job_marked_for_deletion_is_not_taken_in(sim, plugins):
    # Deleted by someone else with its pods orphaned: the plugin started anew neither loads it
    # nor takes it in when its pod reports.
    sim.next_script(hold="running")
    first = plugins.start()
    subscribe_all(first)
    job_id = submit(first)
    first.wait_for_status(job_id, "Running")
    assert stop(first) == 0
    status, body = sim.kube("DELETE", JOBS + "/" + job_id)
    assert status == 200 and body["metadata"]["finalizers"] == ["orphan"]

    second = plugins.start()
    assert jobs_of(second) == []
    sim.pod_action(pod_of(sim, job_id), "output", text="still here\n")
    sim.kube("DELETE", PODS + "/" + pod_of(sim, job_id) + "?gracePeriodSeconds=0")
    sim.wait_for(lambda: not sim.job_info(job_id)["exists"], what="the Job gone")
    assert jobs_of(second) == []
    assert stop(second) == 0


@SIMULATED_ONLY
def test_jobs_waiting_at_a_restart_get_their_first_run(sim, plugins):
    first = plugins.start()
    subscribe_all(first)
    # Once released, the waiting job runs long enough for its standard input to come on a loaded
    # machine.
    sim.next_script(hold="pending", echoStdin=True, output=[], runSeconds=30)
    waiting = submit(first, sample_job(name="waiting", stdin="input for the pod\n",
                                       exposedPorts=[{"targetPort": 8080}]))
    sim.next_script(hold="running")
    running = submit(first, sample_job(name="running", stdin="once\n", exposedPorts=[{"targetPort": 9090}]))
    first.wait_for_status(running, "Running")
    sim.wait_for(lambda: services_of(sim, running), timeout=10, what="the Service of the running job")
    sim.wait_for(lambda: sim.attach_sessions(job=running), timeout=10, what="the stdin of the running job")
    assert stop(first) == 0
    # The running job lost its Service while no plugin ran.
    (service,) = services_of(sim, running)
    sim.kube("DELETE", "/api/v1/namespaces/quarvel/services/" + service["metadata"]["name"])

    second = plugins.start()
    subscribe_all(second)
    assert {j["id"]: j["status"] for j in jobs_of(second)} == {waiting: "Pending", running: "Running"}
    sim.job_action(waiting, "release")
    second.wait_for_status(waiting, "Running", timeout=20)
    sim.wait_for(lambda: "input for the pod" in str(sim.attach_sessions(job=waiting)), timeout=10, what="the stdin")
    sim.wait_for(lambda: services_of(sim, waiting), timeout=10, what="the Service of the waiting job")
    sim.wait_for(lambda: services_of(sim, running), timeout=10, what="the Service of the running job again")
    sim.wait_for(lambda: all(p.get("publishedPort") for j in jobs_of(second) for p in j["exposedPorts"]),
                 timeout=10, what="the node ports")
    # The running job's standard input was written once, by the first plugin.
    assert len(sim.attach_sessions(job=running)) == 1
    sim.job_action(running, "release")
    assert stop(second) == 0


@SIMULATED_ONLY
@pytest.mark.parametrize("removed", [False, True], ids=["kept", "removed meanwhile"])
def test_a_start_that_cannot_list_the_services_makes_no_second_one(sim, plugins, removed):
    first = plugins.start()
    subscribe_all(first)
    sim.next_script(hold="running")
    job_id = submit(first, sample_job(exposedPorts=[{"targetPort": 8080}]))
    first.wait_for_status(job_id, "Running")
    sim.wait_for(lambda: services_of(sim, job_id), timeout=10, what="the Service")
    (service,) = services_of(sim, job_id)
    assert stop(first) == 0
    if removed:
        sim.kube("DELETE", "/api/v1/namespaces/quarvel/services/" + service["metadata"]["name"])

    # The listing of the Services at start is refused: the running job keeps the Service it has,
    # or gets one if it has none, and its node port is the job's published port.
    sim.fault(path="/api/v1/namespaces/quarvel/services", match="exact", method="GET", action="status", status=500)
    second = plugins.start()
    published = sim.wait_for(lambda: jobs_of(second, job_id)[0]["exposedPorts"][0].get("publishedPort"),
                             timeout=30, what="the node port")
    (now,) = services_of(sim, job_id)
    assert published == now["spec"]["ports"][0]["nodePort"]
    assert (now["metadata"]["name"] == service["metadata"]["name"]) is not removed
    sim.job_action(job_id, "release")
    assert stop(second) == 0


@SIMULATED_ONLY
def test_a_job_whose_pod_waits_for_its_image_loads_as_pending(sim, plugins):
    first = plugins.start()
    sim.next_script(imagePull="never")
    job_id = submit(first)
    # ErrImagePull lasts a moment before ImagePullBackOff takes its place for good: either tells
    # that the pull failed (a poll on a loaded machine can miss the first).
    sim.wait_for(lambda: any(reason in str(sim.kube("GET", PODS)[1]) for reason in ("ErrImagePull", "ImagePullBackOff")),
                 what="the failed pull")
    assert stop(first) == 0

    second = plugins.start()
    subscribe_all(second)
    second.wait_for_status(job_id, "Pending")
    assert statuses(second, job_id) == ["Pending"]
    assert [j["status"] for j in jobs_of(second, job_id)] == ["Pending"]
    assert stop(second) == 0


@SIMULATED_ONLY
def test_a_suspension_survives_a_restart(sim, plugins):
    first = plugins.start()
    subscribe_all(first)
    sim.next_script(hold="running")
    job_id = submit(first)
    first.wait_for_status(job_id, "Running")
    assert control(first, job_id, JobOperation.SUSPEND)["messageType"] == ResponseType.JOB_CONTROL
    first.wait_for_status(job_id, "Suspended")
    assert stop(first) == 0

    second = plugins.start()
    subscribe_all(second)
    second.wait_for_status(job_id, "Suspended")
    assert error_of(control(second, job_id, JobOperation.STOP))[1] == "Job must be running to stop it"
    assert control(second, job_id, JobOperation.RESUME)["messageType"] == ResponseType.JOB_CONTROL
    second.wait_for_status(job_id, "Running")
    sim.wait_for(lambda: not sim.job_info(job_id)["pods"][-1]["paused"], what="the pod going on")
    assert control(second, job_id, JobOperation.STOP)["messageType"] == ResponseType.JOB_CONTROL
    assert wait_terminal(second, job_id)["status"] == "Finished"
    assert stop(second) == 0

    # Resumed: a third start sees the job as it ended, not suspended.
    third = plugins.start()
    assert jobs_of(third, job_id)[0]["status"] == "Finished"
    assert stop(third) == 0


@SIMULATED_ONLY
def test_a_lost_creation_answer_is_checked_against_the_cluster(sim, plugin):
    subscribe_all(plugin)
    # The Job is made, then the answer is cut: the submission goes on.
    sim.fault(path=JOBS, method="POST", action="cut")
    # The pod runs until its standard input has come: on a loaded machine a pod of a fixed run
    # time could end before the plugin, still checking the Job, has seen it running.
    sim.next_script(hold="running", echoStdin=True, output=[])
    job_id = submit(plugin, sample_job(stdin="exactly once\n"))
    assert sim.job_info(job_id)["exists"]
    sim.wait_for(lambda: "exactly once" in str(sim.attach_sessions(job=job_id)), what="the stdin")
    sim.job_action(job_id, "release")
    assert wait_terminal(plugin, job_id)["status"] == "Finished"

    # The Job is made, the answer is cut and the cluster cannot tell whether it exists: it is
    # removed, and the submission fails.
    sim.fault(path=JOBS, method="POST", action="cut")
    sim.fault(path=JOBS + "/", method="GET", action="status", status=500)
    sim.next_script(hold="running")
    rid = plugin.request(submit_job, sample_job(name="twice"), username="alice")
    assert error_of(plugin.wait_for_response(rid, timeout=10)) == (0, "Kubernetes API failure")
    sim.wait_for(lambda: [j for j in sim.state()["jobs"] if j != job_id] == [], what="the Job removed")
    assert [j["id"] for j in jobs_of(plugin)] == [job_id]


def removed(state):
    return state["jobs"] == [] and all(pod["deleted"] for pod in state["pods"])


def status_frames(driver):
    return [o for o in driver.all_responses() if o.get("messageType") == ResponseType.JOB_STATUS]


@SIMULATED_ONLY
def test_a_failed_submission_leaves_no_job_behind(sim, plugins):
    # The Job is made, the answer is cut, the cluster cannot tell whether it exists and refuses
    # its first deletions: the submission fails, nobody hears of the job, and its removal is
    # retried until the Job is gone.
    plugin = plugins.start("--control-timeout-seconds", "1")
    subscribe_all(plugin)
    sim.next_script(hold="running")
    sim.fault(path=JOBS, method="POST", action="cut")
    sim.fault(path=JOBS + "/", method="GET", action="status", status=500)
    sim.fault(path=JOBS + "/", method="DELETE", action="status", status=503, count=3)
    rid = plugin.request(submit_job, sample_job(name="lost"), username="alice")
    assert error_of(plugin.wait_for_response(rid, timeout=10)) == (0, "Kubernetes API failure")
    sim.wait_for(lambda: removed(sim.state()), timeout=10, what="the Job and its pod removed")
    assert jobs_of(plugin) == [] and status_frames(plugin) == []

    # The Job is made but cannot be confirmed: the submission fails and the Job goes.
    sim.clear_faults()
    sim.fault(path=JOBS + "/", method="PATCH", action="status", status=500, count=100)
    rid = plugin.request(submit_job, sample_job(name="unconfirmed"), username="alice")
    assert error_of(plugin.wait_for_response(rid, timeout=10)) == (0, "Kubernetes API failure")
    sim.wait_for(lambda: sim.state()["jobs"] == [], timeout=10, what="the unconfirmed Job removed")
    assert jobs_of(plugin) == [] and status_frames(plugin) == []

    # A restart while the removal is still being retried: the next plugin never shows the job,
    # and removes it.
    sim.clear_faults()
    sim.fault(path=JOBS, method="POST", action="cut")
    sim.fault(path=JOBS + "/", method="GET", action="status", status=500)
    sim.fault(path=JOBS + "/", method="DELETE", action="status", status=503, count=1000)
    rid = plugin.request(submit_job, sample_job(name="left behind"), username="alice")
    assert error_of(plugin.wait_for_response(rid, timeout=10)) == (0, "Kubernetes API failure")
    (left,) = sim.state()["jobs"]
    assert stop(plugin) == 0
    sim.clear_faults()
    second = plugins.start()
    subscribe_all(second)
    assert jobs_of(second) == []
    sim.wait_for(lambda: sim.state()["jobs"] == [], timeout=10, what="the Job removed by the next plugin")
    assert jobs_of(second) == [] and status_frames(second) == []
    second.wait_for_log("Removing the Job of a submission that was never confirmed: " + left)
    assert stop(second) == 0


@SIMULATED_ONLY
def test_a_job_in_creation_has_no_empty_status(sim, plugin):
    sim.fault(path=JOBS, method="POST", action="hold")
    rid = plugin.request(submit_job, sample_job(), username="alice")
    sim.wait_for(lambda: sim.held() == 1, what="the held creation")
    assert jobs_of(plugin) == []
    subscribe_all(plugin)
    jobs_of(plugin)
    assert all(o.get("status") for o in plugin.all_responses() if o.get("messageType") == ResponseType.JOB_STATUS)

    sim.release_held()
    answer = plugin.wait_for_response(rid, timeout=10)
    job_id = answer["jobs"][0]["id"]
    assert answer["jobs"][0]["status"] in ("Pending", "Running", "Finished")
    assert wait_terminal(plugin, job_id)["status"] == "Finished"
    assert all(o.get("status") for o in plugin.all_responses() if o.get("messageType") == ResponseType.JOB_STATUS)


@SIMULATED_ONLY
def test_a_job_that_ends_while_its_submission_is_confirmed_stays_as_it_ended(sim, plugin):
    # A short job whose confirmation the API server holds up runs, ends well and loses its pod to
    # the garbage collector meanwhile: the statuses told at the confirmation and the submission's
    # answer say that it finished, not that it was killed. The pod stays without a node until the
    # confirmation is held, so that the first PATCH of the Job is the confirmation and not the
    # record of the pod's run.
    subscribe_all(plugin)
    sim.fault(path=JOBS + "/", method="PATCH", action="hold", count=1)
    sim.next_script(runSeconds=0.1, gcSeconds=0, bindDelay="hold")
    rid = plugin.request(submit_job, sample_job(name="short"), username="alice")
    sim.wait_for(lambda: sim.held() == 1, what="the held confirmation")
    (job_id,) = sim.state()["jobs"]
    (held,) = [r for r in sim.requests(JOBS + "/") if r["method"] == "PATCH"]
    assert "quarvel/unconfirmed" in held["body"] and "quarvel/ran" not in held["body"], held["body"]
    sim.job_action(job_id, "bind")
    sim.wait_for(lambda: [p["deleted"] for p in sim.job_info(job_id)["pods"]] == [True], what="the pod collected")
    # The pod watch reports in order: once a later job has ended, the collection was seen.
    later = submit(plugin)
    wait_terminal(plugin, later)
    assert statuses(plugin, job_id) == []

    sim.release_held()
    answer = plugin.wait_for_response(rid, timeout=10)
    assert answer["messageType"] == ResponseType.JOB_STATE, answer
    (job,) = answer["jobs"]
    assert (job["id"], job["status"], job.get("exitCode")) == (job_id, "Finished", 0)
    assert statuses(plugin, job_id) == ["Pending", "Running", "Finished"]
    (job,) = jobs_of(plugin, job_id)
    assert (job["status"], job.get("exitCode")) == ("Finished", 0)


@SIMULATED_ONLY
def test_a_pod_seen_pending_with_no_times_before_the_submission_is_confirmed_leaves_the_answer_without_one(sim, plugin):
    # The Job controller makes the pod with no times at all (Pending, bound to no node yet): seen
    # before the submission is confirmed, its status is the job's, with no time, and so is the
    # submission's answer. Every later status of the pod is told.
    subscribe_all(plugin)
    sim.fault(path=JOBS + "/", method="PATCH", action="hold", count=1)
    sim.next_script(bindDelay="hold")
    rid = plugin.request(submit_job, sample_job(name="unbound"), username="alice")
    sim.wait_for(lambda: sim.held() == 1, what="the held confirmation")
    (job_id,) = sim.state()["jobs"]
    sim.wait_for(lambda: len(sim.job_info(job_id)["pods"]) == 1, what="the pod")
    (pod,) = sim.job_info(job_id)["pods"]
    # The pod watch reports in order: once a later job has ended, the pod was seen.
    later = submit(plugin)
    wait_terminal(plugin, later)

    sim.release_held()
    answer = plugin.wait_for_response(rid, timeout=10)
    assert answer["messageType"] == ResponseType.JOB_STATE, answer
    (job,) = answer["jobs"]
    assert (job["id"], job["status"]) == (job_id, "Pending") and "lastUpdateTime" not in job, (job, pod)
    (job,) = jobs_of(plugin, job_id)
    assert job["status"] == "Pending" and "lastUpdateTime" not in job, job

    sim.job_action(job_id, "bind")
    plugin.wait_for_status(job_id, "Running")
    wait_terminal(plugin, job_id)
    assert statuses(plugin, job_id) == ["Pending", "Running", "Finished"]
    (job,) = jobs_of(plugin, job_id)
    assert job["status"] == "Finished" and job.get("lastUpdateTime"), job


@SIMULATED_ONLY
def test_end_conditions_that_are_not_true_end_no_job(sim, plugins):
    # A Job's condition "Complete" or "Failed" tells its end only when its status is "True": a
    # running job whose Job carries them otherwise (as an operator or another controller may
    # write them), or carries a condition that tells no end (a Job suspended and resumed), is
    # running when the plugin starts anew, and ends as its pod does.
    first = plugins.start()
    subscribe_all(first)
    sim.next_script(hold="running", exitCode=3)
    job_id = submit(first)
    first.wait_for_status(job_id, "Running")
    assert stop(first) == 0
    # Written a second after the pod started: the conditions are the latest news of the job.
    next_second()
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    conditions = [{"type": kind, "status": status, "lastTransitionTime": now}
                  for kind, status in (("Complete", "False"), ("Failed", "Unknown"), ("Suspended", "False"))]
    status, body = sim.kube("PATCH", JOBS + "/" + job_id + "/status", {"status": {"conditions": conditions}},
                            content_type="application/merge-patch+json")
    assert status == 200, body

    second = plugins.start()
    subscribe_all(second)
    (job,) = jobs_of(second, job_id)
    assert (job["status"], job.get("exitCode")) == ("Running", None), job
    sim.job_action(job_id, "release")
    assert wait_terminal(second, job_id)["status"] == "Finished"
    (job,) = jobs_of(second, job_id)
    assert (job["status"], job.get("exitCode")) == ("Finished", 3)
    assert stop(second) == 0
