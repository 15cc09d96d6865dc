"""What an administrator meets in the first week: out-of-range ids and ports,
stopping while the plugin starts, a huge bad frame, start-up failures that
must be findable without a terminal, API servers on IPv6 addresses, below a
path prefix or speaking only TLS 1.3, and the plugin with exactly the rights
of its Role."""

import os
import signal
import socket
import tempfile
import time

import pytest

from quarvel_driver import (ErrorCode, JobOperation, PluginDriver, ResponseType, encode_frame, job_control,
                            job_output, resource_utilization, sample_job, submit_job)
from simcluster.control import SimCluster

from clusters import FAST_PODS as FAST
from e2e_support import TERMINAL, error_of, jobs_of, submit, subscribe_all

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
RBAC = os.path.join(REPO, "deploy", "quarvel-vorlent-rbac.yaml")
JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"


def wait_terminal(driver, job_id, timeout=10.0):
    return driver.wait_for(lambda o: o.get("messageType") == ResponseType.JOB_STATUS and o.get("id") == job_id
                           and o.get("status") in TERMINAL, timeout, what="the end of job %s" % job_id)


def control(driver, job_id, operation):
    answer = driver.wait_for_response(driver.request(job_control, job_id, operation, username="*"), timeout=10)
    assert answer["messageType"] == ResponseType.JOB_CONTROL, answer
    return answer


# ---- ids and ports ----

def test_ids_and_ports_beyond_their_range_refuse_the_submission(sim, plugin):
    cases = [
        ({"container": {"image": "busybox", "runAsUserId": 4294968296}},
         "runAsUserId 4294968296 is out of range (0 to 2147483647)"),
        ({"container": {"image": "busybox", "runAsUserId": 4294967296}},
         "runAsUserId 4294967296 is out of range (0 to 2147483647)"),
        ({"container": {"image": "busybox", "runAsGroupId": -5}}, "runAsGroupId -5 is out of range"),
        ({"exposedPorts": [{"targetPort": 4294967376}]}, "targetPort 4294967376 is out of range (1 to 65535)"),
        ({"exposedPorts": [{"targetPort": 80, "publishedPort": 65536}]},
         "publishedPort 65536 is out of range (1 to 65535)"),
    ]
    for extra, text in cases:
        answer = plugin.wait_for_response(plugin.request(submit_job, sample_job(**extra), username="alice"))
        code, message = error_of(answer)
        assert code == ErrorCode.BAD_REQUEST, extra
        assert message.startswith("Invalid job object: ") and text in message, message
    assert sim.requests(JOBS) == [] or all(r["method"] == "GET" for r in sim.requests(JOBS))


# ---- stopping while the plugin starts ----

@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "end of input"])
def test_a_stop_during_a_stalled_start_up_load_is_prompt_and_orderly(sim, plugins, how):
    sim.fault(path=JOBS, match="exact", method="GET", action="stall")
    driver = plugins.start()
    sim.wait_for(lambda: sim.requests(JOBS), timeout=30, what="the start-up listing")
    started = time.monotonic()
    if how == "end of input":
        driver.close_stdin()
    else:
        driver.process.send_signal(getattr(signal, how))
    # The listing never ends: only the stop ends the plugin (the bound allows for a loaded machine).
    assert driver.wait_for_exit(30) == 0
    assert time.monotonic() - started < 20.0
    log = driver.stderr_text()
    if how == "end of input":
        assert "The framework's input ended while the plugin was starting" in log
    else:
        assert "Received signal %d" % getattr(signal, how) in log
    assert "Stopping plugin..." in log
    assert "Could not load the jobs" not in log
    assert driver.all_responses() == []


# ---- a huge bad frame ----

def test_a_huge_bad_frame_is_logged_in_part_and_stops_the_plugin_promptly(sim, plugins):
    driver = plugins.start(debug=False)
    secret = "SECRET-AT-THE-END"
    text = "x" * (500000 - len(secret)) + secret
    started = time.monotonic()
    driver.send_raw(encode_frame(text.encode()))
    assert driver.wait_for_exit(30) == 0
    assert time.monotonic() - started < 20.0
    log = driver.stderr_text()
    assert "Received malformed framework message: " + "x" * 1024 + " ... (500000 bytes)" in log
    assert secret not in log
    assert len(log) < 20000


# ---- start-up failures without a terminal ----

def run_piped(plugins, env=None, timeout=40.0, **kwargs):
    """Runs the plugin to its end with standard error a pipe, as in a container."""
    driver = PluginDriver(plugins.argv(**kwargs), env=env or plugins.env()).start()
    driver.wait_for_exit(timeout)
    driver.stop()
    assert "Sanitizer" not in "\n".join(driver.stderr_lines), driver.stderr_lines
    return driver


def test_start_up_failures_are_named_on_standard_error_without_a_terminal(sim, plugins):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    closed_port = listener.getsockname()[1]
    listener.close()
    other_ca = tempfile.NamedTemporaryFile("w", suffix=".pem", delete=False)
    other_ca.close()

    def refused_token():
        plugins.write_config(token="wrong-" + sim.token)

    def forbidden():
        sim.fault(path=JOBS, match="exact", method="GET", action="status", status=403, count=100)

    def unreachable():
        plugins.write_config(api_url="https://127.0.0.1:%d" % closed_port)

    def bad_option():
        plugins.write_config(extra="no-such-option=1\n")

    untrusted_env = dict(plugins.env(), SSL_CERT_FILE=other_ca.name)
    cases = [
        (refused_token, None, "refused the auth token (401 Unauthorized)"),
        (forbidden, None, "(403 Forbidden)"),
        (lambda: None, untrusted_env, "certificate verify failed"),
        (unreachable, None, "Connection refused"),
        (bad_option, None, "no-such-option"),
    ]
    try:
        for prepare, env, text in cases:
            plugins.write_config()
            sim.clear_faults()
            prepare()
            driver = run_piped(plugins, env=env)
            assert driver.returncode == 1, text
            assert text in "\n".join(driver.stderr_lines), (text, driver.stderr_lines)
            assert sim.token not in "\n".join(driver.stderr_lines)
            # Standard output still carries frames only: here none at all.
            assert driver.all_responses() == [] and driver.bad_frames == []
    finally:
        os.unlink(other_ca.name)


def test_a_running_plugin_writes_nothing_to_a_piped_standard_error(sim, plugins):
    driver = PluginDriver(plugins.argv(), env=plugins.env()).start()
    subscribe_all(driver)
    job_id = submit(driver)
    wait_terminal(driver, job_id)
    assert driver.stop(timeout=10, signal_first=signal.SIGTERM) == 0
    assert driver.stderr_lines == []


# ---- API servers as they are reached in the field ----

def run_a_job_through(sim, plugins, api_url):
    """Start-up, a job with output and a suspension through exec, and its end."""
    plugins.write_config(api_url=api_url)
    driver = plugins.start()
    subscribe_all(driver)
    sim.next_script(hold="running")
    job_id = submit(driver)
    driver.wait_for_status(job_id, "Running")
    output_rid = driver.request(job_output, job_id, username="alice")
    control(driver, job_id, JobOperation.SUSPEND)
    driver.wait_for_status(job_id, "Suspended")
    control(driver, job_id, JobOperation.RESUME)
    sim.job_action(job_id, "release")
    assert wait_terminal(driver, job_id)["status"] == "Finished"
    driver.wait_for_response(output_rid, ResponseType.JOB_OUTPUT, timeout=10, complete=True)
    assert driver.stop(timeout=10, signal_first=signal.SIGTERM) == 0
    return job_id


@pytest.mark.simulated_only
@pytest.mark.parametrize("trailing_slash", [False, True])
def test_an_ipv6_tls13_only_api_server_below_a_path_prefix(plugins, tmp_path, trailing_slash):
    prefix = "/k8s/clusters/c-abc12"
    with SimCluster.start("--host", "::1", "--path-prefix", prefix, "--tls-min-version", "1.3") as sim:
        sim.set_defaults(**FAST)
        (tmp_path / "field").mkdir()
        plugins = type(plugins)(sim, tmp_path / "field")
        try:
            assert sim.https_url.startswith("https://[::1]:")
            run_a_job_through(sim, plugins, sim.https_url + ("/" if trailing_slash else ""))
        finally:
            plugins.stop_all()
        recorded = sim.requests()
        assert recorded and all(r["target"].startswith(prefix + "/") for r in recorded)
        assert any("/exec" in r["path"] for r in recorded)
        assert all(r["tls"] for r in recorded)


# ---- the Role of deploy/quarvel-vorlent-rbac.yaml ----

@pytest.mark.simulated_only
def test_the_plugin_needs_no_right_beyond_its_role(plugins, tmp_path):
    with SimCluster.start("--rbac", RBAC) as sim:
        sim.set_defaults(**dict(FAST, metricsDelaySeconds=0))
        (tmp_path / "rbac").mkdir()
        plugins = type(plugins)(sim, tmp_path / "rbac")
        try:
            driver = plugins.start()
            subscribe_all(driver)
            sim.next_script(hold="running")
            job_id = submit(driver, sample_job(stdin="input\n", exposedPorts=[{"targetPort": 8080}]))
            driver.wait_for_status(job_id, "Running")
            sim.wait_for(lambda: sim.attach_sessions(job=job_id) and
                         [r for r in sim.requests("/api/v1/namespaces/quarvel/services") if r["method"] == "POST"],
                         what="the job's standard input and Service")
            output_rid = driver.request(job_output, job_id, username="alice")
            resource_rid = driver.request(resource_utilization, job_id, username="alice")
            driver.wait_for_response(resource_rid, ResponseType.JOB_RESOURCE_UTILIZATION, timeout=10)
            control(driver, job_id, JobOperation.SUSPEND)
            control(driver, job_id, JobOperation.RESUME)
            control(driver, job_id, JobOperation.KILL)
            assert wait_terminal(driver, job_id)["status"] == "Killed"
            driver.wait_for_response(output_rid, ResponseType.JOB_OUTPUT, timeout=10, complete=True)

            # A second job left in the cluster is loaded by the next start, with its Service.
            sim.next_script(hold="running")
            kept = submit(driver, sample_job(exposedPorts=[{"targetPort": 9090}]))
            driver.wait_for_status(kept, "Running")
            assert driver.stop(timeout=10, signal_first=signal.SIGTERM) == 0
            again = plugins.start()
            assert [j["id"] for j in jobs_of(again)] == [kept]
            assert again.stop(timeout=10, signal_first=signal.SIGTERM) == 0
        finally:
            plugins.stop_all()
        recorded = sim.requests()
        assert [(r["method"], r["path"]) for r in recorded if r["forbidden"]] == []
        assert any(r["path"].endswith("/attach") for r in recorded)
        assert any(r["path"].endswith("/exec") for r in recorded)
        assert any(r["path"].endswith("/log") for r in recorded)
        assert any(r["path"].startswith("/apis/metrics.k8s.io/") for r in recorded)
        assert any(r["method"] == "DELETE" for r in recorded)
