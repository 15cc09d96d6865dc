"""A job's statuses follow its pod whatever the clocks of the machines that date them: the API
server's ahead of the node's (it dates the pod's creation and its binding, the node the kubelet's
conditions and the container's start and end), or the plugin's ahead of the cluster's (it dates the
submission's "Pending"), also where the plugin first sees the pod after the submission's answer.
The job reads "Pending", "Running" and "Finished" as its pod goes, and a suspend of the running job
succeeds. A suspend or a resume answered success is what a plugin started anew reads, wherever the
plugin's clock stands against the node's.

Only the simulated cluster can set its clocks apart; the plugin's clock is set with libfaketime."""

import signal

import pytest

from quarvel_driver import JobOperation, ResponseType, job_control, submit_job

from e2e_support import SteppedClock, jobs_of, needs_faketime, sample_job, statuses, submit, subscribe_all

PODS = "/api/v1/namespaces/quarvel/pods"
JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"

# (the API server's clock ahead of the node's, the plugin's ahead of the cluster's, when the plugin
# first sees the pod)
CASES = {
    "the clocks agree": (0, 0, "watched"),
    "the API server 30 s ahead": (30, 0, "watched"),
    "the API server 600 s ahead": (600, 0, "watched"),
    "the plugin 30 s ahead, the pod first seen after the confirmation": (0, 30, "after the confirmation"),
    "the plugin 600 s ahead, the pod first seen after the confirmation": (0, 600, "after the confirmation"),
    "the plugin 600 s ahead, the pod first seen running": (0, 600, "running"),
}


def control(driver, job_id, operation):
    return driver.wait_for_response(driver.request(job_control, job_id, operation, username="alice"), timeout=30)


def watching(sim):
    return any(s["kind"] == "watch" and s["path"] == PODS for s in sim.streams())


@pytest.mark.simulated_only
@needs_faketime
@pytest.mark.parametrize("api_server_ahead, plugin_ahead, first_seen", list(CASES.values()), ids=list(CASES))
def test_a_jobs_statuses_and_its_suspend_whatever_the_clocks(sim, plugins, tmp_path, api_server_ahead, plugin_ahead,
                                                            first_seen):
    sim.api_server_ahead(api_server_ahead)
    clock = SteppedClock(tmp_path)
    clock.set(plugin_ahead)
    plugin = clock.start(plugins)
    subscribe_all(plugin)
    script = {"hold": "running"}
    if first_seen != "watched":
        # The pod watch is cut and the list that starts the next one held: the plugin hears
        # nothing of the pod until the list is let go, after the submission's answer.
        sim.wait_for(lambda: watching(sim), what="the pod watch")
        sim.fault(path=PODS, match="exact", method="GET", action="hold", count=1)
        sim.stream_fault(stream="watch", action="drop")
        sim.wait_for(lambda: sim.held() == 1, what="the held list of the pods")
        if first_seen == "after the confirmation":
            # Unbound, the pod has no times at all when it is listed.
            script["bindDelay"] = "hold"
    sim.next_script(**script)

    answer = plugin.wait_for_response(plugin.request(submit_job, sample_job(), username="alice"), timeout=30)
    assert answer["messageType"] == ResponseType.JOB_STATE, answer
    (submitted,) = answer["jobs"]
    job_id = submitted["id"]
    if first_seen != "watched":
        # Nothing of the pod was seen: the submission's "Pending" is the plugin's, by its clock.
        assert submitted["status"] == "Pending" and submitted.get("lastUpdateTime"), submitted
        if first_seen == "running":
            sim.wait_for_phase(job_id, "Running")
        else:
            sim.wait_for(lambda: sim.job_info(job_id)["pods"], what="the pod")
        assert sim.release_held() == 1
        if first_seen == "after the confirmation":
            # Listed unbound; the watch after the list sees it bound and run.
            sim.wait_for(lambda: watching(sim), what="the pod watch after the list")
            sim.job_action(job_id, "bind")

    plugin.wait_for_status(job_id, "Running", timeout=15)
    assert control(plugin, job_id, JobOperation.SUSPEND)["messageType"] == ResponseType.JOB_CONTROL
    plugin.wait_for_status(job_id, "Suspended")
    assert control(plugin, job_id, JobOperation.RESUME)["messageType"] == ResponseType.JOB_CONTROL
    sim.job_action(job_id, "release")
    plugin.wait_for_status(job_id, "Finished")
    assert statuses(plugin, job_id) == ["Pending", "Running", "Suspended", "Running", "Finished"]


def stop(driver):
    return driver.stop(timeout=10, signal_first=signal.SIGTERM)


def job_status(driver, job_id):
    (job,) = jobs_of(driver, job_id)
    return job["status"]


def paused(sim, job_id):
    return sim.job_info(job_id)["pods"][-1]["paused"]


# The plugin's clock against the cluster's (the API server's and the node's agree).
RESTART_OFFSETS = {
    "the plugin 600 s behind": -600,
    "the plugin 2 s behind": -2,
    "the clocks agree": 0,
    "the plugin 600 s ahead": 600,
}


@pytest.mark.simulated_only
@needs_faketime
@pytest.mark.parametrize("plugin_ahead", list(RESTART_OFFSETS.values()), ids=list(RESTART_OFFSETS))
def test_a_suspend_and_a_resume_answered_success_are_what_a_restart_reads_whatever_the_clocks(sim, plugins, tmp_path,
                                                                                             plugin_ahead):
    # The suspend comes within a second or so of the pod's start, dated by the node's clock; the
    # plugin is stopped as soon as each control is answered, and the next one reads the job as
    # the answer said. The resume's removal of the suspension record fails twice first, as an API
    # server that is restarting would refuse it.
    clock = SteppedClock(tmp_path)
    clock.set(plugin_ahead)
    first = clock.start(plugins)
    subscribe_all(first)
    sim.next_script(hold="running")
    job_id = submit(first)
    first.wait_for_status(job_id, "Running")
    assert control(first, job_id, JobOperation.SUSPEND)["messageType"] == ResponseType.JOB_CONTROL
    assert stop(first) == 0
    assert paused(sim, job_id)

    second = clock.start(plugins)
    assert job_status(second, job_id) == "Suspended"
    sim.fault(path=JOBS + "/" + job_id, match="exact", method="PATCH", action="status", status=503, count=2)
    assert control(second, job_id, JobOperation.RESUME)["messageType"] == ResponseType.JOB_CONTROL
    assert stop(second) == 0
    assert not paused(sim, job_id)

    third = clock.start(plugins)
    assert job_status(third, job_id) == "Running"
    subscribe_all(third)
    assert control(third, job_id, JobOperation.SUSPEND)["messageType"] == ResponseType.JOB_CONTROL
    third.wait_for_status(job_id, "Suspended")
    assert control(third, job_id, JobOperation.RESUME)["messageType"] == ResponseType.JOB_CONTROL
    sim.job_action(job_id, "release")
    third.wait_for_status(job_id, "Finished")
    assert stop(third) == 0
