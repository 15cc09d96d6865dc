"""The plugin's life: start-up from the cluster, restart, pruning, the pod
watch dropped by the cluster, orderly stops, fatal frames, refused settings,
and the auth token kept out of every log."""

import os
import signal
import socket
import struct
import time
from datetime import datetime

from quarvel_driver import JobOperation, ResponseType, encode_frame, job_control, sample_job

from e2e_support import TERMINAL, job_pods, jobs_of, statuses, submit, subscribe_all

FATAL = "Received fatal error while attempting to communicate with Job Vorlent Framework."


def wait_terminal(driver, job_id, timeout=10.0):
    return driver.wait_for(lambda o: o.get("messageType") == ResponseType.JOB_STATUS and o.get("id") == job_id
                           and o.get("status") in TERMINAL, timeout, what="the end of job %s" % job_id)


def stop(driver):
    return driver.stop(timeout=10, signal_first=signal.SIGTERM)


def test_restart_rebuilds_the_table_from_the_cluster(cluster, plugins):
    first = plugins.start()
    subscribe_all(first)
    cluster.next_script(exitCode=3)
    failed = submit(first, sample_job(name="fails", tags=["t1"]))
    finished = submit(first, sample_job(name="finishes", user="bob"), user="bob")
    for job_id in (failed, finished):
        wait_terminal(first, job_id)
    cluster.next_script(hold="running")
    running = submit(first, sample_job(name="serves", exposedPorts=[{"targetPort": 8080}]))
    first.wait_for_status(running, "Running")

    def with_node_port():
        job = jobs_of(first, running)[0]
        return job["exposedPorts"][0].get("publishedPort") and job
    before = {j["id"]: j for j in jobs_of(first)}
    before[running] = cluster.wait_for(with_node_port, what="the node port")
    assert stop(first) == 0

    second = plugins.start()
    assert {j["id"] for j in jobs_of(second)} == {failed, finished, running}

    # The Jobs give the table at once; the exit codes come from the pods, which the pod watch
    # lists again.
    def rebuilt():
        jobs = {j["id"]: j for j in jobs_of(second)}
        return all(j.get("exitCode") is not None for i, j in jobs.items() if i != running) and jobs
    after = cluster.wait_for(rebuilt, what="the exit codes from the pods")
    for job_id in after:
        for key in ("name", "user", "status", "exitCode", "tags", "exposedPorts", "submissionTime"):
            assert after[job_id].get(key) == before[job_id].get(key), (job_id, key)
    assert after[failed]["exitCode"] == 3 and after[failed]["status"] == "Finished"

    # The watcher of the new process follows the running job to its end.
    subscribe_all(second)
    cluster.job_action(running, "release")
    assert wait_terminal(second, running)["status"] == "Finished"
    assert stop(second) == 0


def test_ended_jobs_stay_ended_when_their_pods_are_collected(cluster, plugins):
    # The pod garbage collector (as a TTL controller or an operator) deletes the pods of ended
    # Jobs: that is no kill, neither while the plugin watches nor after a restart, when only the
    # Jobs' own status tells how they ended.
    first = plugins.start()
    subscribe_all(first)
    finished = submit(first, sample_job(name="finishes"))
    # The real cluster's node agent gives a script to the next pod it sees: one job at a time.
    wait_terminal(first, finished)
    cluster.next_script(exitCode=3)
    failed = submit(first, sample_job(name="fails"))
    wait_terminal(first, failed)
    for job_id in (finished, failed):
        for pod in job_pods(cluster, job_id):
            cluster.delete("/api/v1/namespaces/quarvel/pods/%s?gracePeriodSeconds=0" % pod["metadata"]["name"])
    cluster.wait_for(lambda: not job_pods(cluster, finished) and not job_pods(cluster, failed), timeout=20,
                     what="the pods collected")
    # The watch reports in order: once a later job has ended, the deletions before it were seen.
    later = submit(first, sample_job(name="later"))
    wait_terminal(first, later)
    for job_id, code in ((finished, 0), (failed, 3)):
        assert "Killed" not in statuses(first, job_id)
        (job,) = jobs_of(first, job_id)
        assert (job["status"], job.get("exitCode")) == ("Finished", code)
    assert stop(first) == 0

    second = plugins.start()
    jobs = {j["id"]: j for j in jobs_of(second)}
    assert (jobs[finished]["status"], jobs[finished].get("exitCode")) == ("Finished", 0)
    # Of the failed job the cluster no longer knows the exit code.
    assert (jobs[failed]["status"], jobs[failed].get("exitCode")) == ("Finished", None)
    assert stop(second) == 0


def test_expired_jobs_are_pruned_at_start(cluster, plugins):
    # A real API server orphans a Job deleted without a propagation policy and keeps it readable,
    # marked for deletion, until the garbage collector is done: the pruned job must not come back.
    first = plugins.start()
    subscribe_all(first)
    done = submit(first)
    wait_terminal(first, done)
    cluster.next_script(hold="running")
    running = submit(first)
    first.wait_for_status(running, "Running")
    # A suspended job's program is alive, only stopped: however long it waits, it is no one's to
    # prune.
    cluster.next_script(hold="running")
    suspended = submit(first)
    first.wait_for_status(suspended, "Running")
    answer = first.wait_for_response(first.request(job_control, suspended, JobOperation.SUSPEND,
                                                   username="alice"), timeout=30)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    assert stop(first) == 0

    # With an expiry of 0 hours every job that is neither running nor suspended and whose last
    # update lies before the current second goes.
    time.sleep(1.1)
    second = plugins.start(expiry=0)
    second.wait_for_log("Pruning 1 jobs")
    cluster.wait_for(lambda: not cluster.job_info(done)["exists"], timeout=10, what="the Job deleted")
    cluster.wait_for(lambda: sorted(j["id"] for j in jobs_of(second)) == sorted([running, suspended]),
                     what="the job removed")
    assert {j["id"]: j["status"] for j in jobs_of(second)}[suspended] == "Suspended"
    assert cluster.job_info(running)["exists"] and cluster.job_info(suspended)["exists"]
    cluster.job_action(running, "release")
    assert stop(second) == 0


def test_api_server_restart_mid_job(cluster, plugin):
    # The API server goes away while a job runs and comes back: the plugin's pod watch finds it
    # again, the job's end is reported, and new submissions work.
    subscribe_all(plugin)
    cluster.next_script(hold="running")
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")

    cluster.restart_api_server()
    cluster.job_action(job_id, "release")
    assert wait_terminal(plugin, job_id, timeout=40)["status"] == "Finished"
    assert statuses(plugin, job_id).count("Finished") == 1

    later = submit(plugin, timeout=20)
    assert wait_terminal(plugin, later, timeout=20)["status"] == "Finished"
    assert {j["id"]: j["status"] for j in jobs_of(plugin)} == {job_id: "Finished", later: "Finished"}


def test_watch_dropped_and_resumed(sim, plugin):
    subscribe_all(plugin)
    sim.next_script(hold="running")
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")

    sim.stream_fault(stream="watch", action="drop")
    sim.job_action(job_id, "release")
    assert wait_terminal(plugin, job_id)["status"] == "Finished"

    sim.stream_fault(stream="watch", action="error", status=410, message="too old resource version")
    later = submit(plugin)
    assert wait_terminal(plugin, later)["status"] == "Finished"
    assert statuses(plugin, job_id).count("Finished") == 1


def test_sigterm_stops_in_order(sim, plugins):
    driver = plugins.start()
    submit(driver)
    driver.process.send_signal(signal.SIGTERM)
    assert driver.wait_for_exit(10) == 0
    log = driver.stderr_text()
    assert "Received signal 15" in log
    assert log.index("Received signal 15") < log.index("Stopping plugin...")


def test_stop_with_execs_and_an_attach_under_way_leaves_nothing_behind(sim, plugins):
    # Exchanges still under way when the plugin stops: the attach of a job's standard input and a
    # suspend's exec held before their first message (a slow runtime), and a stop's exec whose
    # command has run but whose status is held. The sanitized binary reports anything they keep
    # alive as a leak, which fails its exit.
    driver = plugins.start()
    subscribe_all(driver)
    sim.next_script(hold="running", streamStartDelaySeconds=60)
    held = submit(driver, sample_job(stdin="held input\n"))
    driver.wait_for_status(held, "Running")
    sim.wait_for(lambda: sim.attach_sessions(job=held), what="the attach under way")
    driver.request(job_control, held, JobOperation.SUSPEND, username="alice")
    sim.wait_for(lambda: sim.exec_sessions(job=held), what="the suspend under way")

    sim.next_script(hold="running", execStatusDelaySeconds=60)
    stopping = submit(driver)
    driver.wait_for_status(stopping, "Running")
    driver.request(job_control, stopping, JobOperation.STOP, username="alice")
    sim.wait_for(lambda: [s for s in sim.exec_sessions(job=stopping) if s["lines"]], what="the stop's kill line")

    assert stop(driver) == 0, driver.stderr_text()
    assert "LeakSanitizer" not in driver.stderr_text()
    assert [s["lines"] for s in sim.exec_sessions(job=held)] == [[]]


def test_end_of_input_stops_in_order(sim, plugins):
    driver = plugins.start()
    driver.close_stdin()
    assert driver.wait_for_exit(10) == 0
    log = driver.stderr_text()
    assert log.index(FATAL) < log.index("Stopping plugin...")


def bad_frames():
    too_long = struct.pack(">I", 524289) + b"{" * 16
    return {
        "not json": encode_frame(b"this is not json"),
        "not an object": encode_frame(b"[1, 2, 3]"),
        "unknown type": encode_frame({"messageType": 9, "requestId": 1}),
        "missing field": encode_frame({"messageType": 1}),
        "too long": too_long,
    }


def test_bad_frames_end_the_plugin(sim, plugins):
    for name, frame in bad_frames().items():
        driver = plugins.start(debug=False)
        driver.send_raw(frame)
        assert driver.wait_for_exit(10) == 0, name
        log = driver.stderr_text()
        assert FATAL in log, name
        assert log.index(FATAL) < log.index("Stopping plugin..."), name


def test_token_never_appears(sim, plugins):
    driver = plugins.start()
    subscribe_all(driver)
    sim.next_script(hold="running")
    job_id = submit(driver, sample_job(stdin="input\n", exposedPorts=[{"targetPort": 8080}]))
    driver.wait_for_status(job_id, "Running")
    from quarvel_driver import JobOperation, job_control
    for operation in (JobOperation.SUSPEND, JobOperation.RESUME, JobOperation.KILL):
        answer = driver.wait_for_response(driver.request(job_control, job_id, operation, username="*"), timeout=10)
        assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    sim.stream_fault(stream="watch", action="garbage", text="not json")
    wait_terminal(driver, job_id)
    assert stop(driver) == 0

    # A refused token is logged as a failure, and not itself either.
    plugins.write_config(token="wrong-" + sim.token)
    refused = plugins.run()
    assert refused.returncode == 1

    token = sim.token
    texts = {"debug log": plugins.debug_log(), "standard error": driver.stderr_text(),
             "standard error (refused)": refused.stderr_text()}
    assert "Authorization" in texts["debug log"] or texts["debug log"]
    for name, text in texts.items():
        assert token not in text, name
    for response in driver.all_responses():
        assert token not in str(response)


def test_unreachable_api_server_fails_start(sim, plugins):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    listener.close()
    plugins.write_config(api_url="https://127.0.0.1:%d" % port)
    started = time.monotonic()
    driver = plugins.run(timeout=40)
    assert driver.returncode == 1
    assert time.monotonic() - started < 35
    assert "Could not load the jobs from the Kubernetes API at https://127.0.0.1:%d" % port in driver.stderr_text()
    assert "Connection refused" in driver.stderr_text()
    assert driver.all_responses() == []


def test_refused_settings_and_help(sim, plugins):
    cases = [
        ([], {"pool": 0}, 1, "thread-pool-size must be between 1 and 4096"),
        (["--scratch-path", "/proc/version/scratch"], {}, 2, "Invalid scratch path"),
        (["--help"], {}, 0, "--auth-token"),
        (["--test-config"], {}, 0, ""),
        (["--no-such-option"], {}, 1, "no-such-option"),
    ]
    for args, kwargs, status, text in cases:
        if args[:1] == ["--scratch-path"]:
            driver = plugins.run(*args[2:], scratch=args[1], **kwargs)
        else:
            driver = plugins.run(*args, **kwargs)
        assert driver.returncode == status, args
        assert text in driver.stderr_text(), (args, driver.stderr_text())
        assert driver.all_responses() == [], args

    # The required settings: without the configuration file there is no token.
    os.remove(plugins.config)
    driver = plugins.run("--api-url", sim.https_url)
    assert driver.returncode == 1
    assert "auth-token" in driver.stderr_text()


def test_api_url_must_be_usable(sim, plugins):
    plugins.write_config(api_url="ftp://127.0.0.1:1")
    driver = plugins.run()
    assert driver.returncode == 1



def test_a_container_the_node_lost_and_an_eviction_end_their_jobs(cluster, plugins):
    # After a node's reboot the kubelet reports a container it lost as terminated with reason
    # "ContainerStatusUnknown", exit code 137 and null times; a kubelet of 1.20 reports an
    # eviction with the pod's phase, reason and message alone (no container, no host). Either ends
    # the job at once (before, the lost container's report was dropped and the job read "Running"),
    # as of no earlier than it ran, on the host it ran on.
    plugin = plugins.start()
    subscribe_all(plugin)
    for action, body, exit_code in (("vanish", {}, 137), ("evict", {"resource": "memory", "usage": "20Mi"}, None)):
        cluster.next_script(hold="running")
        job_id = submit(plugin, sample_job(name=action))
        plugin.wait_for_status(job_id, "Running")
        (job,) = jobs_of(plugin, job_id)
        host, ran = job["host"], datetime.fromisoformat(job["lastUpdateTime"])
        assert host, job
        cluster.job_action(job_id, action, **body)
        ended = wait_terminal(plugin, job_id)
        assert ended["status"] == "Finished", ended
        (job,) = jobs_of(plugin, job_id)
        assert (job.get("exitCode"), job["host"]) == (exit_code, host), job
        assert datetime.fromisoformat(job["lastUpdateTime"]) >= ran, job
    assert stop(plugin) == 0
