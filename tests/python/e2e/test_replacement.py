"""A job whose pod Kubernetes replaces is still that job. A pod deleted while its Job lives (an
eviction or a drain: graceful; `kubectl delete pod --force`: forced) is replaced by the Job
controller, which reruns the program: the job stays running, a kill ends it, it ends with its
last pod, its output holds every pod's output, its controls reach the pod that runs, and a plugin
started at any moment shows it as one that ran through does."""

import signal
import time

import pytest

from quarvel_driver import JobOperation, ResponseType, job_control, job_output

from e2e_support import (JOBS, TERMINAL, job_pods, jobs_of, run_recorded, sample_job, statuses, submit,
                         subscribe_all)

PODS = "/api/v1/namespaces/quarvel/pods"
HOW = ["evict", "force"]


def wait_terminal(driver, job_id, timeout=20.0):
    return driver.wait_for(lambda o: o.get("messageType") == ResponseType.JOB_STATUS and o.get("id") == job_id
                           and o.get("status") in TERMINAL, timeout, what="the end of job %s" % job_id)


def stop(driver):
    return driver.stop(timeout=10, signal_first=signal.SIGTERM)


def control(driver, job_id, operation):
    return driver.wait_for_response(driver.request(job_control, job_id, operation, username="alice"), timeout=15)


def running_job(cluster, plugin, job=None, **script):
    """A submitted job whose first pod runs until told otherwise (and takes `termSeconds` to end on
    SIGTERM); returns its id and its pod."""
    cluster.next_script(hold="running", **script)
    job_id = submit(plugin, job)
    plugin.wait_for_status(job_id, "Running")
    return job_id, cluster.job_info(job_id)["pods"][-1]["name"]


def replace(cluster, job_id, pod, how, **replacement):
    """Gives the job's pods to come the script `replacement`, then deletes `pod`: through the
    Eviction API (graceful, as a drain) or with a grace period of 0 (forced)."""
    cluster.control.job_script(job_id, **replacement)
    if how == "evict":
        status, body = cluster.kube("POST", PODS + "/%s/eviction" % pod, {
            "apiVersion": "policy/v1beta1", "kind": "Eviction", "metadata": {"name": pod, "namespace": "quarvel"}})
        assert status == 201, body
    else:
        status, body = cluster.kube("DELETE", PODS + "/%s?gracePeriodSeconds=0" % pod)
        assert status == 200, body


def replacement_in(cluster, job_id, first, state="running", timeout=30):
    """The name of the job's newest pod other than `first`, once it is in `state`."""
    def found():
        pods = [p for p in cluster.job_info(job_id)["pods"] if p["name"] != first]
        return pods and pods[-1]["state"] == state and pods[-1]["name"]
    try:
        return cluster.wait_for(found, timeout=timeout, what="the replacement %s" % state)
    except AssertionError as e:
        pods = [(p["name"], p["state"], p["phase"]) for p in cluster.job_info(job_id)["pods"]]
        raise AssertionError("%s; the job's pods: %s" % (e, pods))


def gone(cluster, job_id, pod, timeout=30):
    cluster.wait_for(lambda: pod not in [p["metadata"]["name"] for p in job_pods(cluster, job_id)],
                     timeout=timeout, what="pod %s removed" % pod)


def watched_until_now(plugin):
    """Returns once the plugin has handled every pod event that came before: a job submitted now
    has run through (the pod watch reports in order)."""
    sentinel = submit(plugin, sample_job(name="sentinel"))
    assert wait_terminal(plugin, sentinel)["status"] == "Finished"


def output_records(driver, rid):
    return [o for o in driver.responses_to(rid) if o.get("messageType") == ResponseType.JOB_OUTPUT]


def output_text(driver, rid):
    return "".join(o.get("output", "") for o in output_records(driver, rid))


@pytest.mark.parametrize("how", HOW)
def test_a_replaced_job_stays_running_and_a_kill_ends_it(cluster, plugin, how):
    subscribe_all(plugin)
    job_id, first = running_job(cluster, plugin, termSeconds=1)
    replace(cluster, job_id, first, how, hold="running")
    replacement_in(cluster, job_id, first)
    gone(cluster, job_id, first)
    watched_until_now(plugin)
    # Neither the old pod's end (143, Failed), nor its removal, nor the new pod's Pending.
    assert statuses(plugin, job_id) == ["Pending", "Running"]
    assert jobs_of(plugin, job_id)[0]["status"] == "Running"

    answer = control(plugin, job_id, JobOperation.KILL)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    assert wait_terminal(plugin, job_id)["status"] == "Killed"
    cluster.wait_for(lambda: not job_pods(cluster, job_id), timeout=30, what="the pods gone")
    watched_until_now(plugin)
    assert statuses(plugin, job_id) == ["Pending", "Running", "Killed"]


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("exit_code", [0, 3])
def test_a_replaced_job_ends_with_its_last_pod(cluster, plugin, how, exit_code):
    # The old pod takes its time to end on SIGTERM: after an eviction its end (143) comes after
    # the replacement's.
    subscribe_all(plugin)
    job_id, first = running_job(cluster, plugin, termSeconds=2)
    replace(cluster, job_id, first, how, hold="running")
    second = replacement_in(cluster, job_id, first)
    assert cluster.job_action(job_id, "finish", exitCode=exit_code)["name"] == second
    ended = wait_terminal(plugin, job_id)
    assert ended["status"] == "Finished", statuses(plugin, job_id)
    (job,) = jobs_of(plugin, job_id)
    assert (job["status"], job.get("exitCode")) == ("Finished", exit_code)
    gone(cluster, job_id, first)
    watched_until_now(plugin)
    # Nothing after that end.
    assert statuses(plugin, job_id) == ["Pending", "Running", "Finished"]
    (job,) = jobs_of(plugin, job_id)
    assert (job["status"], job.get("exitCode")) == ("Finished", exit_code)


@pytest.mark.parametrize("how", HOW)
@pytest.mark.parametrize("wait", [4, 6])
def test_a_short_replacement_that_waited_for_a_node_keeps_its_output(cluster, plugin, how, wait):
    # The replacement is left without a node for a few seconds, then runs and ends at once: its
    # output must not be lost between two looks of the output stream.
    subscribe_all(plugin)
    # The first pod waits at its hold as soon as its output is out: the replacement's script, which
    # holds nothing, then no longer reaches its run.
    job_id, first = running_job(cluster, plugin, output=["first pod\n"], runSeconds=0, logChunkBytes=0)
    rid = plugin.request(job_output, job_id, username="alice")
    plugin.wait_for(lambda o: o in output_records(plugin, rid) and "first pod" in o.get("output", ""),
                    timeout=10, what="the first pod's output")
    replace(cluster, job_id, first, how, hold=None, bindDelay=wait, output=["second pod\n"], outputInterval=0.02,
            runSeconds=0.1, exitCode=0)
    second = replacement_in(cluster, job_id, first, state="terminated", timeout=40)
    plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=30, complete=True)
    text = output_text(plugin, rid)
    # Both pods' output in order, or a word that a part could not be read; never "complete"
    # with the first pod's text alone.
    said_missing = any(line.startswith("[quarvel: ") for line in text.splitlines())
    assert text == "first pod\nsecond pod\n" or (said_missing and text.startswith("first pod\n")), repr(text)
    assert cluster.job_info(job_id)["pods"][-1]["name"] == second
    job = cluster.wait_for(lambda: [j for j in jobs_of(plugin, job_id) if j["status"] in TERMINAL], timeout=10,
                           what="the job's end")[0]
    assert (job["status"], job.get("exitCode")) == ("Finished", 0)


@pytest.mark.parametrize("how", HOW)
def test_a_plugin_started_during_a_replacement_shows_what_one_that_ran_through_shows(cluster, plugins, how):
    # Plugins started while the old pod ends, while the replacement runs alone, and after the end:
    # none shows the job ended before its Job has, and none shows it running after.
    first_plugin = plugins.start()
    subscribe_all(first_plugin)
    job_id, first = running_job(cluster, first_plugin, termSeconds=3)
    replace(cluster, job_id, first, how, hold="running")
    replacement_in(cluster, job_id, first)
    watched_until_now(first_plugin)
    assert statuses(first_plugin, job_id) == ["Pending", "Running"]
    assert stop(first_plugin) == 0

    def started_plugin():
        plugin = plugins.start()
        subscribe_all(plugin)
        return plugin

    during = started_plugin()
    assert [j["status"] for j in jobs_of(during, job_id)] == ["Running"]
    gone(cluster, job_id, first)
    watched_until_now(during)
    assert jobs_of(during, job_id)[0]["status"] == "Running"
    assert not [s for s in statuses(during, job_id) if s != "Running"], statuses(during, job_id)
    assert stop(during) == 0

    alone = started_plugin()
    watched_until_now(alone)
    assert jobs_of(alone, job_id)[0]["status"] == "Running"
    assert not [s for s in statuses(alone, job_id) if s != "Running"], statuses(alone, job_id)
    cluster.job_action(job_id, "finish", exitCode=0)
    assert wait_terminal(alone, job_id)["status"] == "Finished"
    assert jobs_of(alone, job_id)[0].get("exitCode") == 0
    assert stop(alone) == 0

    after = started_plugin()
    watched_until_now(after)
    (job,) = jobs_of(after, job_id)
    assert (job["status"], job.get("exitCode")) == ("Finished", 0)
    assert not [s for s in statuses(after, job_id) if s != "Finished"], statuses(after, job_id)
    assert stop(after) == 0


@pytest.mark.parametrize("how", HOW)
def test_a_plugin_started_while_the_replacement_waits_for_a_node_shows_the_job_running(cluster, plugins, how):
    # The job's pod is replaced while no plugin runs, and the replacement waits for a node (a full
    # cluster) after the old pod has gone: the Job counts it as active, as it would a first pod. A
    # plugin started then shows the job running, as one that ran through does, and the program
    # that runs again in the replacement gets the job's standard input again.
    first_plugin = plugins.start()
    subscribe_all(first_plugin)
    job_id, first = running_job(cluster, first_plugin, sample_job(stdin="line for the pod\n"), echoStdin=True,
                                output=[])
    cluster.wait_for(lambda: "line for the pod" in str(cluster.attach_sessions(job=job_id, pod=first)),
                     timeout=10, what="standard input in the first pod")
    # What the plugin that saw the pod run left in the Job for the next one.
    run_recorded(cluster, job_id)
    assert stop(first_plugin) == 0

    replace(cluster, job_id, first, how, hold="running", bindDelay="hold", echoStdin=True, output=[])

    def waiting_for_a_node():
        pods = [p for p in job_pods(cluster, job_id) if p["metadata"]["name"] != first]
        return pods and pods[-1]["status"].get("phase") == "Pending" and not pods[-1]["spec"].get("nodeName")
    cluster.wait_for(waiting_for_a_node, timeout=30, what="the replacement waiting for a node")
    gone(cluster, job_id, first)

    second_plugin = plugins.start()
    subscribe_all(second_plugin)
    assert [j["status"] for j in jobs_of(second_plugin, job_id)] == ["Running"]
    watched_until_now(second_plugin)
    assert jobs_of(second_plugin, job_id)[0]["status"] == "Running"

    cluster.job_action(job_id, "bind")
    second = replacement_in(cluster, job_id, first)
    cluster.wait_for(lambda: "line for the pod" in str(cluster.attach_sessions(job=job_id, pod=second)),
                     timeout=10, what="standard input in the replacement")
    cluster.job_action(job_id, "release")
    assert wait_terminal(second_plugin, job_id)["status"] == "Finished"
    assert jobs_of(second_plugin, job_id)[0].get("exitCode") == 0
    rid = second_plugin.request(job_output, job_id, username="alice")
    second_plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=30, complete=True)
    # The old pod and its output are gone: the replacement's program echoed it.
    assert "line for the pod" in output_text(second_plugin, rid)
    # Once: the plugin started meanwhile did not write it a second time.
    assert len([s for s in cluster.attach_sessions(job=job_id, pod=second) if "line for the pod" in str(s)]) == 1
    # Never "Pending" on the way.
    assert not [s for s in statuses(second_plugin, job_id) if s not in ("Running", "Finished")], \
        statuses(second_plugin, job_id)
    assert stop(second_plugin) == 0


def test_controls_and_standard_input_reach_the_pod_that_runs(cluster, plugin):
    # An evicted pod that takes its time to end is still there, running, beside its replacement:
    # suspend, resume and stop act on the replacement, which gets the job's standard input too.
    subscribe_all(plugin)
    job_id, first = running_job(cluster, plugin, sample_job(stdin="line for the pod\n"), termSeconds=20)
    cluster.wait_for(lambda: "line for the pod" in str(cluster.attach_sessions(job=job_id, pod=first)),
                     timeout=10, what="standard input in the first pod")
    replace(cluster, job_id, first, "evict", hold="running")
    second = replacement_in(cluster, job_id, first)
    # The old pod has had its SIGTERM (its preStop hook may still run when the replacement does)
    # and ends in its time; the replacement would end at once.
    cluster.wait_for(lambda: [p for p in cluster.job_info(job_id)["pods"] if p["name"] == first and p["shuttingDown"]],
                     timeout=30, what="the first pod shutting down")
    cluster.control.job_script(job_id, hold="running", termSeconds=0)
    assert [p["state"] for p in cluster.job_info(job_id)["pods"] if p["name"] == first] == ["running"]

    def pod(name):
        return [p for p in cluster.job_info(job_id)["pods"] if p["name"] == name][0]

    answer = control(plugin, job_id, JobOperation.SUSPEND)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    plugin.wait_for_status(job_id, "Suspended")
    assert pod(second)["paused"] and not pod(first)["paused"]
    answer = control(plugin, job_id, JobOperation.RESUME)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    assert not pod(second)["paused"]
    answer = control(plugin, job_id, JobOperation.STOP)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    assert wait_terminal(plugin, job_id)["status"] == "Finished"
    assert jobs_of(plugin, job_id)[0].get("exitCode") == 143
    assert pod(second)["state"] == "terminated"
    assert [s["pod"] for s in cluster.exec_sessions(job=job_id)] == [second] * 3
    # The rerun program read the job's standard input as the first one did.
    cluster.wait_for(lambda: "line for the pod" in str(cluster.attach_sessions(job=job_id, pod=second)),
                     timeout=10, what="standard input in the replacement")



def test_a_suspended_job_whose_pod_is_drained_shuts_down(cluster, plugin):
    # A drain evicts the pod of a suspended job. Its processes are stopped: a SIGTERM alone (the
    # kubelet's, or a hook's) would wait for a SIGCONT that never comes, and the grace period's
    # SIGKILL (30 s) would end the program with no shutdown. The preStop hook continues them after
    # its SIGTERM: the program shuts down at once, as on a stop.
    subscribe_all(plugin)
    job_id, first = running_job(cluster, plugin, termSeconds=1, termExitCode=7)
    answer = control(plugin, job_id, JobOperation.SUSPEND)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    plugin.wait_for_status(job_id, "Suspended")

    def pod():
        return [p for p in cluster.job_info(job_id)["pods"] if p["name"] == first][0]

    assert pod()["paused"]
    replace(cluster, job_id, first, "evict", hold="running")
    cluster.wait_for(lambda: pod()["shuttingDown"] or pod()["state"] == "terminated", timeout=10,
                     what="the suspended pod shutting down")
    assert not pod()["paused"], pod()

@pytest.mark.parametrize("how", HOW)
def test_pruning_leaves_a_job_whose_replacement_runs(cluster, plugins, how):
    # A plugin with an expiry of 0 hours prunes every job that is not running: the job whose
    # replacement runs is running, however its first pod ended.
    first_plugin = plugins.start()
    subscribe_all(first_plugin)
    job_id, first = running_job(cluster, first_plugin)
    replace(cluster, job_id, first, how, hold="running")
    replacement_in(cluster, job_id, first)
    gone(cluster, job_id, first)
    watched_until_now(first_plugin)
    assert stop(first_plugin) == 0
    now = time.time()
    time.sleep(int(now) + 1.05 - now)

    pruning = plugins.start(expiry=0)
    pruning.wait_for_log("Pruning ")
    subscribe_all(pruning)
    watched_until_now(pruning)
    assert cluster.job_info(job_id)["exists"]
    assert [j["status"] for j in jobs_of(pruning, job_id)] == ["Running"]
    cluster.job_action(job_id, "finish", exitCode=0)
    assert wait_terminal(pruning, job_id)["status"] == "Finished"
    assert stop(pruning) == 0


def test_a_replacement_first_seen_running_after_a_gap_of_the_watch_gets_the_standard_input(cluster, sim, plugin):
    # The pod lists and watches fail (an API server restarting during a node upgrade) while the
    # job's pod is evicted and its replacement starts: the plugin first sees the replacement
    # running. This run wrote the job's standard input to the first pod only; the replacement,
    # made after this run began following the job, is this run's to write, and gets it once.
    subscribe_all(plugin)
    job_id, first = running_job(cluster, plugin, sample_job(stdin="line for the pod\n"), echoStdin=True, output=[])
    cluster.wait_for(lambda: "line for the pod" in str(cluster.attach_sessions(job=job_id, pod=first)),
                     timeout=10, what="standard input in the first pod")
    # The replacement is made in a later second than the plugin's start: a pod made within that
    # second may be one that the plugin before wrote to.
    now = time.time()
    time.sleep(int(now) + 1.05 - now)
    sim.fault(path=PODS, match="exact", method="GET", action="status", status=500, count=100000)
    sim.stream_fault(stream="watch", action="drop")

    replace(cluster, job_id, first, "evict", hold="running", echoStdin=True, output=[])
    second = replacement_in(cluster, job_id, first)
    cluster.wait_for(lambda: [p for p in cluster.job_info(job_id)["pods"] if p["name"] == first and p["deleted"]],
                     timeout=30, what="the evicted pod gone")
    failed = len([r for r in sim.requests(PODS) if r["path"] == PODS])
    sim.wait_for(lambda: len([r for r in sim.requests(PODS) if r["path"] == PODS]) > failed,
                 what="a list or watch refused after the replacement runs")
    sim.clear_faults()

    def written():
        return [s for s in cluster.attach_sessions(job=job_id, pod=second) if "line for the pod" in str(s)]
    cluster.wait_for(written, timeout=30, what="standard input in the replacement")
    watched_until_now(plugin)
    assert len(written()) == 1
    assert statuses(plugin, job_id) == ["Pending", "Running"]
    cluster.job_action(job_id, "release")
    assert wait_terminal(plugin, job_id)["status"] == "Finished"
    rid = plugin.request(job_output, job_id, username="alice")
    plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=30, complete=True)
    # The rerun program read it.
    assert "line for the pod" in output_text(plugin, rid)


@pytest.mark.parametrize("controller", ["1.20", "current"])
@pytest.mark.parametrize("how", HOW)
def test_a_job_whose_pod_is_deleted_ends_once_as_its_job_ends(cluster, sim, plugin, controller, how):
    # The Job controller of 1.20 replaces the deleted pod, and the job ends with the replacement.
    # A current one counts a pod being deleted as failed: with the Job's backoffLimit of 0 it
    # fails the Job, with the condition FailureTarget while the evicted pod shuts down and Failed
    # once the pod has ended. FailureTarget is the Job's end already: the job ends, once, though
    # Failed is held back here.
    sim.job_controller(controller, hold_failed=controller == "current")
    subscribe_all(plugin)
    job_id, first = running_job(cluster, plugin, termSeconds=1)
    replace(cluster, job_id, first, how, hold="running")
    if controller == "1.20":
        replacement_in(cluster, job_id, first)
        cluster.job_action(job_id, "finish", exitCode=0)
    wait_terminal(plugin, job_id, timeout=30)
    cluster.wait_for(lambda: all(p["deleted"] or p["name"] != first for p in cluster.job_info(job_id)["pods"]),
                     timeout=30, what="the deleted pod gone")
    watched_until_now(plugin)
    if controller == "1.20":
        expected = ("Finished", 0)
    else:
        # A pod that failed while being deleted gives its exit code; one gone at once, none.
        expected = ("Finished", 143) if how == "evict" else ("Killed", None)
    (job,) = jobs_of(plugin, job_id)
    assert (job["status"], job.get("exitCode")) == expected
    assert statuses(plugin, job_id) == ["Pending", "Running", expected[0]]
    if controller == "current":
        status, body = sim.kube("GET", JOBS + "/" + job_id)
        assert status == 200 and [c["type"] for c in body["status"]["conditions"]] == ["FailureTarget"], body
        sim.job_controller(hold_failed=False)
        cluster.wait_for(lambda: "Failed" in str(sim.kube("GET", JOBS + "/" + job_id)[1]["status"].get("conditions")),
                         what="the Job failed")
        watched_until_now(plugin)
        assert statuses(plugin, job_id) == ["Pending", "Running", expected[0]]
