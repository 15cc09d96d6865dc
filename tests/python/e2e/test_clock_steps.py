"""The plugin's waits last what they say whatever its wall clock does: set back an hour while the
plugin waits (an NTP correction, an administrator setting the time, a virtual machine restored from
a snapshot), the clock makes no control's bound, no back-off of the pod watch and no metrics poll
an hour later. The clock is stepped with libfaketime for the plugin's process alone, its monotonic
clock left as it is; the job times it reports are shifted too, so only promptness is looked at."""

import os
import subprocess
import time

import pytest

from quarvel_driver import ErrorCode, JobOperation, job_control, resource_utilization

from e2e_support import SteppedClock, error_of, needs_faketime, run_recorded, submit, subscribe_all

BINARY_DIR = os.environ.get("QUARVEL_BINARY_DIR", "")
PODS = "/api/v1/namespaces/quarvel/pods"
JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"
METRICS_PATH = "/apis/metrics.k8s.io/v1beta1/namespaces/quarvel/pods/"
HOUR = 3600

pytestmark = needs_faketime


@pytest.fixture
def clock(tmp_path):
    return SteppedClock(tmp_path)


def running_job(sim, plugin, **script):
    subscribe_all(plugin)
    sim.next_script(hold="running", **script)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    run_recorded(sim, job_id)
    return job_id


def test_a_control_is_answered_within_its_bound_when_the_clock_steps_back(sim, plugins, clock):
    # A step of the suspend is held up by the API server, and the clock goes back while the bound
    # waits. (An exec gone silent is ended by the websocket exchange's own bound, which never
    # went by the wall clock.) The bound leaves the suspend's exec, which runs through a real shell,
    # time to land before it on a busy machine, so that the record write is reached and held.
    plugin = clock.start(plugins, "--control-timeout-seconds", "3")
    cases = [
        ("the pod list", lambda job_id: dict(path=PODS, match="exact", method="GET", query="job-name=" + job_id)),
        ("the record write", lambda job_id: dict(path=JOBS + "/" + job_id, match="exact", method="PATCH")),
    ]
    for step, fault in cases:
        clock.set(0)
        job_id = running_job(sim, plugin)
        sim.fault(action="hold", count=1, **fault(job_id))
        started = time.monotonic()
        rid = plugin.request(job_control, job_id, JobOperation.SUSPEND, username="alice")
        sim.wait_for(lambda: sim.held() == 1, what=step + " held")
        clock.set(-HOUR)
        answer = plugin.wait_for_response(rid, timeout=10)
        assert error_of(answer) == (ErrorCode.OPERATION_FAILED, "Failed to perform operation"), step
        assert time.monotonic() - started < 8, step
        sim.release_held()
        sim.job_action(job_id, "release")
        plugin.wait_for_status(job_id, "Finished")


REFUSED_WATCH = "watchPods: received non-streaming response"


def watch_attempts(sim):
    return len([r for r in sim.requests(PODS) if "watch" in r["query"]])


def test_the_pod_watch_comes_back_after_a_cut_when_the_clock_steps_back(sim, plugins, clock):
    plugin = clock.start(plugins)
    job_id = running_job(sim, plugin)
    # The watch is cut and then refused four times: the plugin waits longer before each attempt
    # (1.6 s after the fourth refusal), and the clock goes back during that wait.
    before = watch_attempts(sim)
    sim.fault(path=PODS, method="GET", query="watch", action="status", status=500, count=4)
    sim.stream_fault(stream="watch", action="drop")
    sim.wait_for(lambda: watch_attempts(sim) == before + 4, timeout=10, what="the fourth refused watch")
    # The plugin has taken the refusal in (it logs it, then waits).
    sim.wait_for(lambda: plugin.stderr_text().count(REFUSED_WATCH) == 4, what="the fourth refusal logged")
    clock.set(-HOUR)
    sim.job_action(job_id, "release")
    plugin.wait_for_status(job_id, "Finished", timeout=15)


def test_metrics_polls_go_on_when_the_clock_steps_back(sim, plugins, clock):
    plugin = clock.start(plugins)
    job_id = running_job(sim, plugin, window="1s", metricsDelaySeconds=0)
    rid = plugin.request(resource_utilization, job_id, username="alice")
    # The first record has come: the next poll waits for the metrics window.
    plugin.wait_for_response(rid, timeout=5)
    polls = len(sim.requests(METRICS_PATH))
    clock.set(-HOUR)
    sim.wait_for(lambda: len(sim.requests(METRICS_PATH)) >= polls + 2, timeout=10, what="two more metrics polls")
    sim.job_action(job_id, "release")


def test_the_http_clients_connection_retries_end_at_their_bound_when_the_clock_steps_back(clock):
    # The client's own test, run under the stepped clock: it sets the clock back at the first
    # refused connection.
    program = os.path.join(BINARY_DIR, "tests", "cpp", "test_core_http")
    if not os.path.exists(program):
        pytest.skip("C++ test programs not built in QUARVEL_BINARY_DIR")
    name = "HttpClientTest.ConnectionRetriesEndAtTheirBoundWhenTheClockStepsBack"
    run = subprocess.run([program, "--gtest_filter=" + name], env=clock.env(os.environ), capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0 and "[  PASSED  ] 1 test." in run.stdout, run.stdout + run.stderr
