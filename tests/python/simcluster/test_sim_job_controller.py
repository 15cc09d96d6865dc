"""The Job controller of a current Kubernetes (the simulated cluster's "current" mode): a pod being
deleted counts as failed, so that an evicted or force-deleted pod of a Job with backoffLimit 0
fails the Job instead of being replaced; the Job gets FailureTarget first and Failed once none of
its pods is terminating (being deleted and not ended). The mode lasts until a reset."""

import pytest

from test_sim_jobs import JOBS, PODS, evict, events_of, get, history, pods_of, running_job
from rawhttp import request


@pytest.fixture
def current(sim):
    assert sim.job_controller() == "1.20"
    assert sim.job_controller("current") == "current"
    yield sim
    sim.reset()
    assert sim.job_controller() == "1.20"


def conditions_of(status):
    return [(c["type"], c["status"], c.get("reason")) for c in status.get("conditions") or []]


@pytest.mark.parametrize("how", ["evict", "force"])
def test_a_deleted_pod_fails_the_job_first_as_its_target_then_for_good(current, how):
    sim = current
    first, since = running_job(sim, termSeconds=1)
    if how == "evict":
        assert evict(sim, first).status == 201
    else:
        assert request(sim, "DELETE", PODS + "/%s?gracePeriodSeconds=0" % first).status == 200
    job = sim.wait_for(lambda: ("Failed", "True", "BackoffLimitExceeded") in conditions_of(
        get(sim, JOBS + "/job1")["status"]) and get(sim, JOBS + "/job1"), what="the Job failed")
    # No replacement; the pod goes (a failed pod may still be there when the Job fails for good).
    sim.wait_for(lambda: pods_of(sim) == [], what="the deleted pod gone")
    assert [kind for kind, _ in history(sim, PODS, since) if kind == "ADDED"] == []
    statuses = [obj["status"] for _, obj in history(sim, JOBS, since, "")]
    seen = [conditions_of(s) for s in statuses]
    target = [("FailureTarget", "True", "BackoffLimitExceeded")]
    assert seen[-1] == target + [("Failed", "True", "BackoffLimitExceeded")]
    if how == "evict":
        # While the evicted pod shuts down the Job is a failure's target, and counts it failed
        # and terminating.
        waiting = [s for s in statuses if conditions_of(s) == target]
        assert waiting and all(s.get("failed") == 1 and s.get("terminating") == 1 for s in waiting), statuses
        ended = [obj for kind, obj in events_of(history(sim, PODS, since), first) if kind == "DELETED"]
        assert ended and ended[0]["status"]["phase"] == "Failed"
    status = job["status"]
    assert status["failed"] == 1 and "active" not in status and "terminating" not in status
    assert "completionTime" not in status


def test_a_pod_that_fails_on_its_own_fails_the_job_at_once(current):
    sim = current
    first, since = running_job(sim)
    sim.pod_action(first, "finish", exitCode=3)
    sim.wait_for(lambda: conditions_of(get(sim, JOBS + "/job1")["status"])[-1:] == [
        ("Failed", "True", "BackoffLimitExceeded")], what="the Job failed")
    assert [p["metadata"]["name"] for p in pods_of(sim)] == [first]


def test_a_pod_that_succeeds_completes_the_job(current):
    sim = current
    first, _ = running_job(sim)
    sim.pod_action(first, "finish", exitCode=0)
    job = sim.wait_for(lambda: get(sim, JOBS + "/job1")["status"].get("conditions") and get(sim, JOBS + "/job1"),
                       what="the Job complete")
    assert conditions_of(job["status"]) == [("Complete", "True", None)]
    assert job["status"]["succeeded"] == 1 and job["status"]["completionTime"]


def test_an_unknown_controller_is_refused(sim):
    with pytest.raises(RuntimeError, match="400"):
        sim.job_controller("1.99")
    assert sim.job_controller() == "1.20"


def test_a_held_failure_waits_for_its_release(current):
    # A test tool: the Job stays a failure's target, its pod gone, until the hold is let go.
    sim = current
    sim.job_controller(hold_failed=True)
    first, _ = running_job(sim)
    assert evict(sim, first).status == 201
    sim.wait_for(lambda: not pods_of(sim), what="the evicted pod gone")
    sim.wait_for(lambda: conditions_of(get(sim, JOBS + "/job1")["status"]) == [
        ("FailureTarget", "True", "BackoffLimitExceeded")], what="the Job a failure's target")
    sim.job_controller(hold_failed=False)
    sim.wait_for(lambda: conditions_of(get(sim, JOBS + "/job1")["status"])[-1:] == [
        ("Failed", "True", "BackoffLimitExceeded")], what="the Job failed")


def test_a_pod_that_has_failed_while_being_deleted_no_longer_counts_as_terminating(current):
    # A current controller counts as terminating only the pods being deleted that have not ended
    # (IsPodTerminating: not terminal and with a deletionTimestamp), and adds Failed once none is
    # left: the evicted pod's report of its failure lets it come, though the kubelet has yet to
    # remove the pod.
    sim = current
    first, since = running_job(sim, termSeconds=0.2)
    assert evict(sim, first).status == 201
    sim.wait_for(lambda: ("Failed", "True", "BackoffLimitExceeded") in conditions_of(
        get(sim, JOBS + "/job1")["status"]), what="the Job failed")
    pod_events = events_of(history(sim, PODS, since), first)
    failed_at = min(int(obj["metadata"]["resourceVersion"]) for kind, obj in pod_events
                    if obj["status"].get("phase") == "Failed")
    removed_at = [int(obj["metadata"]["resourceVersion"]) for kind, obj in pod_events if kind == "DELETED"]
    assert removed_at, pod_events
    after = [obj for _, obj in history(sim, JOBS, since, "") if int(obj["metadata"]["resourceVersion"]) > failed_at]
    # The Job's next status, written before the pod is gone, is its end.
    assert after and int(after[0]["metadata"]["resourceVersion"]) < removed_at[0], after
    status = after[0]["status"]
    assert ("Failed", "True", "BackoffLimitExceeded") in conditions_of(status), status
    assert "terminating" not in status and status["failed"] == 1, status
