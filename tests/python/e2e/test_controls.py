"""Suspend, resume, stop and kill when the cluster's exec exchanges hang or are cut, and when the
record of a suspension cannot be written at once: every control is answered within its bound, its
answer follows what the pod did, and a plugin started anew shows the job as its pod is."""

import signal
import time

from quarvel_driver import ErrorCode, JobOperation, ResponseType, job_control

from e2e_support import error_of, jobs_of, statuses, submit, subscribe_all

JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"
SUSPENSION_RECORD = "quarvel/suspended"
FAILED = (ErrorCode.OPERATION_FAILED, "Failed to perform operation")


def control(driver, job_id, operation, timeout=10):
    return driver.wait_for_response(driver.request(job_control, job_id, operation, username="alice"),
                                    timeout=timeout)


def succeeded(answer):
    return answer["messageType"] == ResponseType.JOB_CONTROL


def stop(driver):
    return driver.stop(timeout=10, signal_first=signal.SIGTERM)


def record_of(cluster, job_id):
    annotations = cluster.get(JOBS + "/" + job_id)["metadata"].get("annotations") or {}
    return annotations.get(SUSPENSION_RECORD)


def paused(cluster, job_id):
    return cluster.job_info(job_id)["pods"][-1]["paused"]


def test_a_control_whose_exec_goes_silent_is_answered_within_its_bound(cluster, plugins):
    # The API server (or the kubelet behind it) upgrades the exec and then says nothing more: the
    # control fails at its bound instead of waiting for ever, and changes no status.
    plugin = plugins.start("--control-timeout-seconds", "1")
    subscribe_all(plugin)
    # The suspend, the continuation that follows its unknown outcome, and the stop hang.
    cluster.next_script(hold="running", execHang=3)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    for operation in (JobOperation.SUSPEND, JobOperation.STOP):
        started = time.monotonic()
        assert error_of(control(plugin, job_id, operation)) == FAILED
        assert time.monotonic() - started < 5
    plugin.wait_for_log("had no outcome within 1000 ms")
    plugin.wait_for_log("The websocket exchange did not end within 1000 ms")
    assert statuses(plugin, job_id) == ["Pending", "Running"]
    assert record_of(cluster, job_id) is None

    # The cluster answers again: the job is controlled as before.
    assert succeeded(control(plugin, job_id, JobOperation.SUSPEND))
    plugin.wait_for_status(job_id, "Suspended")
    assert succeeded(control(plugin, job_id, JobOperation.RESUME))
    plugin.wait_for_status(job_id, "Running")
    cluster.job_action(job_id, "release")
    plugin.wait_for_status(job_id, "Finished")


def test_an_exec_cut_after_its_status_has_the_outcome_of_its_status(cluster, plugin):
    # The exec reports Success on its error channel, then the connection drops without a closing
    # frame: the pod did stop and go on, so both controls succeed and change the status.
    subscribe_all(plugin)
    cluster.next_script(hold="running", execCutAfterStatus=True)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    assert succeeded(control(plugin, job_id, JobOperation.SUSPEND))
    plugin.wait_for_status(job_id, "Suspended")
    assert paused(cluster, job_id)
    assert succeeded(control(plugin, job_id, JobOperation.RESUME))
    plugin.wait_for_status(job_id, "Running")
    assert not paused(cluster, job_id)
    cluster.job_action(job_id, "release")
    plugin.wait_for_status(job_id, "Finished")


def test_a_plugin_stopped_during_a_suspend_restarts_showing_the_pod_as_it_is(cluster, plugins):
    # The exec hangs and the plugin stops before it has an outcome: the pod was never stopped,
    # and the next plugin shows the job running and lets it be suspended.
    first = plugins.start()
    cluster.next_script(hold="running", execHang=1)
    subscribe_all(first)
    job_id = submit(first)
    first.wait_for_status(job_id, "Running")
    first.request(job_control, job_id, JobOperation.SUSPEND, username="alice")
    cluster.wait_for(lambda: len(cluster.exec_sessions(job=job_id)) == 1, what="the hanging exec")
    assert stop(first) == 0
    assert record_of(cluster, job_id) is None and not paused(cluster, job_id)

    second = plugins.start()
    assert [j["status"] for j in jobs_of(second, job_id)] == ["Running"]
    subscribe_all(second)
    assert succeeded(control(second, job_id, JobOperation.SUSPEND))
    second.wait_for_status(job_id, "Suspended")
    assert record_of(cluster, job_id) is not None
    assert stop(second) == 0
    cluster.job_action(job_id, "release")


def test_the_suspension_record_follows_the_pod(cluster, sim, plugins):
    plugin = plugins.start("--control-timeout-seconds", "1")
    subscribe_all(plugin)
    sim.next_script(hold="running")
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    record_path = JOBS + "/" + job_id

    # The record cannot be written: the stopped pod is continued and the suspend fails.
    sim.fault(path=record_path, match="exact", method="PATCH", action="status", status=503, count=100)
    assert error_of(control(plugin, job_id, JobOperation.SUSPEND)) == FAILED
    sim.wait_for(lambda: sim.job_info(job_id)["pods"][-1]["exec"][-1:] == ["kill -s CONT -1"],
                 what="the pod continued")
    assert not paused(cluster, job_id) and record_of(cluster, job_id) is None
    assert statuses(plugin, job_id) == ["Pending", "Running"]
    sim.clear_faults()

    # The record of a resumed job goes although its first removals fail.
    assert succeeded(control(plugin, job_id, JobOperation.SUSPEND))
    plugin.wait_for_status(job_id, "Suspended")
    assert record_of(cluster, job_id) is not None
    sim.fault(path=record_path, match="exact", method="PATCH", action="status", status=500, count=2)
    assert succeeded(control(plugin, job_id, JobOperation.RESUME))
    plugin.wait_for_status(job_id, "Running")
    sim.wait_for(lambda: record_of(cluster, job_id) is None, what="the record removed")
    assert stop(plugin) == 0

    second = plugins.start()
    assert [j["status"] for j in jobs_of(second, job_id)] == ["Running"]
    assert stop(second) == 0
    sim.job_action(job_id, "release")
