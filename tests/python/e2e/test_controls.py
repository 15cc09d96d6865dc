"""Suspend, resume, stop and kill when the cluster's exec exchanges hang or are cut, and when the
record of a suspension cannot be written at once: every control is answered within its bound, its
answer follows what the pod did, a suspend answered as failed leaves nothing of it behind, the
controls of a job run one after another, and a plugin started anew shows the job as its pod is."""

import signal
import time

from quarvel_driver import ErrorCode, JobOperation, ResponseType, job_control

from e2e_support import error_of, jobs_of, run_recorded, sample_job, statuses, submit, subscribe_all

JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"
SUSPENSION_RECORD = "quarvel/suspended"
FAILED = (ErrorCode.OPERATION_FAILED, "Failed to perform operation")


def control(driver, job_id, operation, timeout=30):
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
    # control fails at its bound instead of waiting for ever, and changes no status. (The bound
    # leaves the controls that are to succeed time for their exec through a real shell on a busy
    # machine.)
    plugin = plugins.start("--control-timeout-seconds", "3")
    subscribe_all(plugin)
    # The suspend, the continuation that follows its unknown outcome and the continuation's next
    # attempt hang; the stop waits behind them and is answered by its bound.
    cluster.next_script(hold="running", execHang=3)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    for operation in (JobOperation.SUSPEND, JobOperation.STOP):
        started = time.monotonic()
        assert error_of(control(plugin, job_id, operation)) == FAILED
        assert time.monotonic() - started < 8
        if operation == JobOperation.SUSPEND:
            # The stop goes out once the suspend has ended, after its continuation has failed.
            plugin.wait_for_log("Could not continue the pod of job " + job_id)
    plugin.wait_for_log("had no outcome within 3000 ms")
    plugin.wait_for_log("The websocket exchange did not end within 3000 ms")
    assert statuses(plugin, job_id) == ["Pending", "Running"]
    assert record_of(cluster, job_id) is None

    # The cluster answers again: the pod is continued, and the job is controlled as before.
    plugin.wait_for_log("Continued the pod of job " + job_id + " after a failed suspend", timeout=10)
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
    plugin = plugins.start("--control-timeout-seconds", "3")
    subscribe_all(plugin)
    sim.next_script(hold="running")
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    run_recorded(cluster, job_id)
    record_path = JOBS + "/" + job_id

    # The record cannot be written: the stopped pod is continued and the suspend fails.
    sim.fault(path=record_path, match="exact", method="PATCH", action="status", status=503, count=100)
    assert error_of(control(plugin, job_id, JobOperation.SUSPEND)) == FAILED
    sim.wait_for(lambda: sim.job_info(job_id)["pods"][-1]["exec"][-1:] == ["kill -CONT -1"],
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


def patches_of(sim, job_id):
    return [r for r in sim.requests(JOBS + "/" + job_id) if r["method"] == "PATCH"]


def pod_list_of(job_id):
    return dict(path="/api/v1/namespaces/quarvel/pods", match="exact", method="GET", query="job-name=" + job_id)


def exec_lines(cluster, job_id):
    return cluster.job_info(job_id)["pods"][-1]["exec"]


STOP, CONT = "kill -STOP -1", "kill -CONT -1"


def test_a_suspend_answered_as_failed_leaves_nothing_of_it_behind(cluster, sim, plugins):
    # The suspend is held up past its bound at each of its steps in turn; it is answered as failed,
    # and whatever of it lands later is taken back: the pod runs, its Job holds no record, the job
    # stays "Running"; a suspend that comes next works as ever. The bound leaves a step that is
    # not held up time to land before it on a busy machine (a real shell runs the kill line).
    plugin = plugins.start("--control-timeout-seconds", "4")
    subscribe_all(plugin)

    def record_write_held(job_id):
        sim.fault(path=JOBS + "/" + job_id, match="exact", method="PATCH", action="hold", count=1)
        return lambda: sim.wait_for(lambda: sim.held() == 1, what="the record held") and sim.release_held()

    def stop_landing_late(job_id):
        # The pod list comes after 2.4 s, the stop's outcome 2.4 s after the stop: the pod stops
        # before the bound and the exchange ends after it.
        sim.fault(action="stall", seconds=2.4, count=1, **pod_list_of(job_id))
        sim.job_script(job_id, execStatusDelaySeconds=2.4)

        def release():
            sim.wait_for(lambda: exec_lines(cluster, job_id) == [STOP], what="the late stop")
            sim.job_script(job_id, execStatusDelaySeconds=0)
        return release

    def pod_list_held(job_id):
        sim.fault(action="hold", count=1, **pod_list_of(job_id))
        return lambda: sim.wait_for(lambda: sim.held() == 1, what="the pod list held") and sim.release_held()

    def record_answers_cut(job_id):
        # Every write of the record takes effect and loses its answer: the suspend fails when its
        # retries run out, with the record written.
        sim.fault(path=JOBS + "/" + job_id, match="exact", method="PATCH", action="cut", count=100)
        return lambda: None

    cases = [
        # the step held up, the exec lines and record writes (None: not counted) that the failed
        # suspend leaves
        (record_write_held, [STOP, CONT], 2),
        (stop_landing_late, [STOP, CONT], 0),
        (pod_list_held, [], 0),
        (record_answers_cut, [STOP, CONT], None),
    ]
    for hold_up, lines, writes in cases:
        sim.next_script(hold="running")
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        run_recorded(cluster, job_id)
        sim.clear_requests()
        release = hold_up(job_id)
        assert error_of(control(plugin, job_id, JobOperation.SUSPEND)) == FAILED, hold_up.__name__
        release()

        def settled():
            # A removal follows the write: the record is gone only once the removal has landed.
            return (exec_lines(cluster, job_id) == lines and not paused(cluster, job_id)
                    and writes in (None, len(patches_of(sim, job_id))) and record_of(cluster, job_id) is None)
        if lines:
            sim.wait_for(settled, what="the suspend taken back: " + hold_up.__name__)
        assert [j["status"] for j in jobs_of(plugin, job_id)] == ["Running"], hold_up.__name__
        sim.clear_faults()

        assert succeeded(control(plugin, job_id, JobOperation.SUSPEND)), hold_up.__name__
        plugin.wait_for_status(job_id, "Suspended")
        assert exec_lines(cluster, job_id) == lines + [STOP], hold_up.__name__
        assert paused(cluster, job_id) and record_of(cluster, job_id) is not None
        assert statuses(plugin, job_id) == ["Pending", "Running", "Suspended"], hold_up.__name__
        sim.job_action(job_id, "finish")
        plugin.wait_for_status(job_id, "Finished")


def test_a_control_waits_for_the_suspend_before_it_to_be_taken_back(cluster, plugins):
    # The stop of a suspend hangs and the bound answers it; the next suspend, asked for at once,
    # goes out only after the pod has been continued for the first, so that it is not undone by
    # that continuation: the job is suspended, its pod stopped and its suspension recorded. The
    # next suspend's bound runs while it waits: 4 s leave it 3 s after the continuation, which a
    # loaded machine needs (2 s left it 1 s, in which the continuation and the suspend's pod list,
    # exec and record write did not always fit).
    plugin = plugins.start("--control-timeout-seconds", "4")
    subscribe_all(plugin)
    cluster.next_script(hold="running", execHang=1)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    if cluster.name == "simulated":
        # The pod list comes late, and so does the failure of the hung stop, and the continuation
        # that follows it: well after the next suspend has been asked for.
        cluster.sim.fault(action="stall", seconds=1.0, count=1, **pod_list_of(job_id))
    assert error_of(control(plugin, job_id, JobOperation.SUSPEND)) == FAILED
    assert succeeded(control(plugin, job_id, JobOperation.SUSPEND))
    plugin.wait_for_status(job_id, "Suspended")
    plugin.wait_for_log("Continued the pod of job " + job_id + " after a failed suspend")
    assert exec_lines(cluster, job_id) == [CONT, STOP]
    assert paused(cluster, job_id) and record_of(cluster, job_id) is not None
    assert [j["status"] for j in jobs_of(plugin, job_id)] == ["Suspended"]

    assert succeeded(control(plugin, job_id, JobOperation.RESUME))
    plugin.wait_for_status(job_id, "Running")
    cluster.wait_for(lambda: record_of(cluster, job_id) is None, what="the record removed")
    cluster.job_action(job_id, "release")
    plugin.wait_for_status(job_id, "Finished")


def test_a_control_answered_by_its_bound_leaves_the_job_as_its_pod_is(cluster, sim, plugins):
    # Resume, stop and kill reach the pod only after their bound has answered them as failed: once
    # their outcome lands, the job's status and record follow what the pod did. The bound leaves
    # the suspend that is to succeed time for its exec through a real shell on a busy machine.
    plugin = plugins.start("--control-timeout-seconds", "4")
    subscribe_all(plugin)

    def landing_late(job_id):
        # The pod list comes after 2.4 s, the command's outcome 2.4 s after the command has run.
        sim.fault(action="stall", seconds=2.4, count=1, **pod_list_of(job_id))
        sim.job_script(job_id, execStatusDelaySeconds=2.4)
        return lambda: None

    def deletion_held(job_id):
        sim.fault(path=JOBS + "/" + job_id, match="exact", method="DELETE", action="hold", count=1)
        return lambda: sim.wait_for(lambda: sim.held() == 1, what="the deletion held") and sim.release_held()

    cases = [
        # the operation, how it is held up, the status that follows, whether the pod is stopped
        (JobOperation.RESUME, landing_late, "Running", False),
        (JobOperation.STOP, landing_late, "Finished", None),
        (JobOperation.KILL, deletion_held, "Killed", None),
    ]
    for operation, hold_up, status, stopped in cases:
        sim.next_script(hold="running", termExitCode=143)
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        if operation == JobOperation.RESUME:
            assert succeeded(control(plugin, job_id, JobOperation.SUSPEND))
            plugin.wait_for_status(job_id, "Suspended")
        release = hold_up(job_id)
        assert error_of(control(plugin, job_id, operation)) == FAILED, operation
        release()
        sim.wait_for(lambda: statuses(plugin, job_id)[-1] == status, what="status %s" % status)
        assert [j["status"] for j in jobs_of(plugin, job_id)] == [status], operation
        if stopped is not None:
            assert paused(cluster, job_id) == stopped
            sim.wait_for(lambda: record_of(cluster, job_id) is None, what="the record removed")
        sim.clear_faults()
        if status == "Running":
            sim.job_action(job_id, "finish")
            plugin.wait_for_status(job_id, "Finished")


def test_a_failed_suspend_whose_pod_stopped_is_continued_however_often_its_continuation_fails(cluster, plugins):
    # The stop of a suspend lands, but its exchange goes silent: the bound answers the suspend as
    # failed and its pod is continued. The continuation fails in turn (its exchange goes silent
    # too, or the API server refuses it): it is tried again until the pod runs, so that the job's
    # "Running" is true, and no record of the suspension is left. The stop that lands is played
    # by stopping the pod before the suspend, whose own exec never reaches it, so that nothing
    # depends on when the test acts. The bound leaves the suspend that is to succeed time for its
    # exec through a real shell on a busy machine.
    plugin = plugins.start("--control-timeout-seconds", "3")
    subscribe_all(plugin)
    exec_path = r"/api/v1/namespaces/quarvel/pods/[^/]+/exec"

    def silent():
        # The suspend's exec and the first continuation go silent.
        cluster.next_script(hold="running", execHang=2)

    def refused():
        # The suspend's exec is held up at the API server until its bound, and the first two
        # continuations are refused.
        cluster.next_script(hold="running")
        cluster.sim.fault(path=exec_path, match="regex", action="hold", count=1)
        cluster.sim.fault(path=exec_path, match="regex", action="status", status=503, count=2)

    for fail_continuation in (silent, refused):
        if fail_continuation is refused and cluster.name != "simulated":
            continue
        fail_continuation()
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        cluster.job_action(job_id, "signal", signal="STOP")
        rid = plugin.request(job_control, job_id, JobOperation.SUSPEND, username="alice")
        assert error_of(plugin.wait_for_response(rid, timeout=30)) == FAILED, fail_continuation.__name__

        cluster.wait_for(lambda: not paused(cluster, job_id), timeout=45, what="the pod continued")
        assert exec_lines(cluster, job_id) == [CONT], fail_continuation.__name__
        plugin.wait_for_log("Continued the pod of job " + job_id + " after a failed suspend")
        assert "Could not continue the pod of job " + job_id in plugin.stderr_text()
        assert [j["status"] for j in jobs_of(plugin, job_id)] == ["Running"], fail_continuation.__name__
        assert statuses(plugin, job_id) == ["Pending", "Running"], fail_continuation.__name__
        assert record_of(cluster, job_id) is None

        assert succeeded(control(plugin, job_id, JobOperation.SUSPEND)), fail_continuation.__name__
        plugin.wait_for_status(job_id, "Suspended")
        assert paused(cluster, job_id) and record_of(cluster, job_id) is not None
        cluster.job_action(job_id, "finish")
        plugin.wait_for_status(job_id, "Finished")


def test_suspend_resume_and_stop_reach_the_program_on_every_image(cluster, plugins):
    # Each kill line runs through the image's own /bin/sh (dash on Debian and Ubuntu and the
    # images built on them, busybox sh, mksh) in the pod's PID namespace. A program given as the
    # container's command (exe, no command line) would be the namespace's first process, which no
    # signal from inside reaches, were the pod's process namespace not shared with its pause
    # process.
    plugin = plugins.start()
    subscribe_all(plugin)
    cases = [
        ("debian:12", dict(command="serve --port 8080")),
        ("debian:12", dict(command="", exe="/usr/local/bin/serve", args=["--port", "8080"])),
        ("ubuntu:22.04", dict(command="serve")),
        ("busybox:1.36", dict(command="", exe="/bin/serve")),
        ("quarvel/mksh:1", dict(command="serve")),
    ]
    for image, program in cases:
        cluster.next_script(hold="running")
        job_id = submit(plugin, sample_job(image=image, **program))
        plugin.wait_for_status(job_id, "Running")
        what = "%s %s" % (image, program)

        assert succeeded(control(plugin, job_id, JobOperation.SUSPEND)), what
        plugin.wait_for_status(job_id, "Suspended")
        assert paused(cluster, job_id), what
        assert succeeded(control(plugin, job_id, JobOperation.RESUME)), what
        plugin.wait_for_status(job_id, "Running")
        assert not paused(cluster, job_id), what
        assert succeeded(control(plugin, job_id, JobOperation.STOP)), what
        plugin.wait_for_status(job_id, "Finished")
        assert jobs_of(plugin, job_id)[0]["exitCode"] == 143, what
        assert exec_lines(cluster, job_id) == [STOP, CONT, "kill -TERM -1"], what


def test_a_stopped_program_that_handles_sigterm_shuts_down_and_ends_the_job_with_its_own_status(cluster, plugins):
    # The program traps SIGTERM, shuts down for 1.5 s (writing its last line at the end) and ends
    # with 7. The stop's SIGTERM reaches the shell that runs the job's command line too, beside the
    # program (the pod's process namespace is shared): on every image's /bin/sh, for a lone
    # command and a compound line, the shell waits for the program, so the container, and with it
    # the job, ends only when the program has shut down, with the program's own status.
    plugin = plugins.start()
    subscribe_all(plugin)
    cases = [
        ("debian:12", dict(command="serve")),
        ("debian:12", dict(command="cd / && serve --port 8080")),
        ("busybox:1.36", dict(command="cd / && serve")),
        ("quarvel/mksh:1", dict(command="serve")),
        ("quarvel/mksh:1", dict(command="cd / && serve")),
        ("debian:12", dict(command="", exe="/usr/local/bin/serve")),
    ]
    submitted = {}
    for image, program in cases:
        cluster.next_script(hold="running", termExitCode=7, termSeconds=1.5, termOutput="shut down cleanly\n")
        job_id = submit(plugin, sample_job(image=image, **program))
        plugin.wait_for_status(job_id, "Running")
        what = "%s %s" % (image, program)

        started = time.monotonic()
        assert succeeded(control(plugin, job_id, JobOperation.STOP)), what
        plugin.wait_for_status(job_id, "Finished", timeout=15)
        assert time.monotonic() - started >= 1.4, what
        assert jobs_of(plugin, job_id)[0]["exitCode"] == 7, what
        assert cluster.job_info(job_id)["pods"][-1]["log"].endswith("shut down cleanly\n"), what
        assert exec_lines(cluster, job_id) == ["kill -TERM -1"], what
        submitted[job_id] = program

    # A plugin started anew shows each job's command as it was submitted.
    assert stop(plugin) == 0
    second = plugins.start()
    for job_id, program in submitted.items():
        (job,) = jobs_of(second, job_id)
        assert (job["command"], job["exe"]) == (program["command"], program.get("exe", "")), program



def test_an_orderly_stop_lets_a_resumes_record_removal_land_within_its_bound(cluster, sim, plugins):
    # A resume whose record's removal the API server holds up is answered as failed by its bound,
    # its pod running. A stop by a signal waits for the removal: when it lands meanwhile, a plugin
    # started anew reads the job running, as its pod is; when it does not land within the wait,
    # the plugin ends all the same, as an orderly stop, with nothing of the write left hanging.
    for lands in (True, False):
        plugin = plugins.start("--control-timeout-seconds", "2")
        subscribe_all(plugin)
        sim.next_script(hold="running")
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        assert succeeded(control(plugin, job_id, JobOperation.SUSPEND))
        assert record_of(cluster, job_id) is not None
        sim.fault(path=JOBS + "/" + job_id, match="exact", method="PATCH", action="hold", count=1)
        assert error_of(control(plugin, job_id, JobOperation.RESUME)) == FAILED
        assert sim.held() == 1 and not paused(cluster, job_id)
        plugin.process.send_signal(signal.SIGTERM)
        plugin.wait_for_log("Waiting for the suspension records of 1 jobs to be written")
        if lands:
            sim.release_held()
        assert plugin.wait_for_exit(timeout=20) == 0, plugin.stderr_text()
        if not lands:
            assert "was still being written when the plugin stopped" in plugin.stderr_text()
            sim.release_held()
        sim.wait_for(lambda: record_of(cluster, job_id) is None, what="the record removed")

        second = plugins.start()
        assert [j["status"] for j in jobs_of(second, job_id)] == ["Running"]
        assert stop(second) == 0
        sim.job_action(job_id, "release")
