"""A job's statuses follow its pod whatever the clocks of the machines that date them: the API
server's ahead of the node's (it dates the pod's creation and its binding, the node the kubelet's
conditions and the container's start and end), or the plugin's ahead of the cluster's (it dates the
submission's "Pending"), also where the plugin first sees the pod after the submission's answer.
The job reads "Pending", "Running" and "Finished" as its pod goes, and a suspend of the running job
succeeds.

Only the simulated cluster can set its clocks apart; the plugin's clock is set with libfaketime."""

import pytest

from quarvel_driver import JobOperation, ResponseType, job_control, submit_job

from e2e_support import SteppedClock, needs_faketime, sample_job, statuses, subscribe_all

PODS = "/api/v1/namespaces/quarvel/pods"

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
