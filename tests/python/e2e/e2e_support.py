"""Small helpers shared by the end-to-end tests."""

import os

import pytest

from quarvel_driver import ErrorCode, ResponseType, job_state, job_status, sample_job, submit_job

TERMINAL = ("Finished", "Failed", "Killed")


def submit(driver, job=None, user="alice", timeout=30.0):
    """Submits a job and returns its id from the job-state answer."""
    job = job or sample_job(user=user)
    rid = driver.request(submit_job, job, username=user)
    answer = driver.wait_for_response(rid, timeout=timeout)
    assert answer["messageType"] == ResponseType.JOB_STATE, answer
    # The pod watcher may have seen the job's pod before Kubernetes answered the creation.
    assert answer["jobs"][0]["status"] in ("Pending", "Running", "Finished"), answer
    return answer["jobs"][0]["id"]


def subscribe_all(driver):
    return driver.request(job_status, "*", username="*")


def statuses(driver, job_id):
    return [o["status"] for o in driver.all_responses()
            if o.get("messageType") == ResponseType.JOB_STATUS and o.get("id") == job_id]


def state_of(driver, job_id="*", user="*", **filters):
    rid = driver.request(job_state, job_id, username=user, **filters)
    answer = driver.wait_for_response(rid)
    return answer


def jobs_of(driver, job_id="*", user="*", **filters):
    answer = state_of(driver, job_id, user, **filters)
    assert answer["messageType"] == ResponseType.JOB_STATE, answer
    return answer["jobs"]


JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"


def run_recorded(cluster, job_id, timeout=10.0):
    """Waits until the plugin has recorded in the job's Job that the job has run (annotation
    quarvel/ran), as it does once it sees a pod of it running: a test that then holds up or
    refuses the writes of the Job meets the writes it means, not that record."""
    def recorded():
        status, job = cluster.kube("GET", JOBS + "/" + job_id)
        return status == 200 and (job["metadata"].get("annotations") or {}).get("quarvel/ran") == "true"
    cluster.wait_for(recorded, timeout=timeout, what="the record of the run in the Job of %s" % job_id)


def error_of(answer):
    assert answer["messageType"] == ResponseType.ERROR, answer
    return answer["errorCode"], answer["errorMessage"]


FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

# For the tests that set the plugin's wall clock (SteppedClock).
needs_faketime = pytest.mark.skipif(not os.path.exists(FAKETIME_LIBRARY),
                                    reason="libfaketime is not installed (tools/setup.sh installs it)")


class SteppedClock:
    """The plugin's wall clock, as an offset from the real one that the plugin reads again at every
    look at the time (libfaketime, for the plugin's process alone; its monotonic clock is left as
    it is)."""

    def __init__(self, directory):
        self.path = os.path.join(str(directory), "faketime")
        self.set(0)

    def set(self, seconds):
        new = self.path + ".new"
        with open(new, "w") as f:
            f.write("%+d\n" % seconds)
        os.replace(new, self.path)

    def env(self, env):
        """env, for a program whose wall clock this sets."""
        env = dict(env, LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME_TIMESTAMP_FILE=self.path, FAKETIME_NO_CACHE="1",
                   FAKETIME_DONT_FAKE_MONOTONIC="1")
        # The sanitizers' runtime asks to be the first library loaded.
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
        return env

    def start(self, plugins, *args):
        return plugins.start(*args, env=self.env(plugins.env()))


__all__ = ["ErrorCode", "ResponseType", "TERMINAL", "submit", "subscribe_all", "statuses", "state_of", "jobs_of",
           "error_of", "sample_job", "run_recorded", "SteppedClock", "needs_faketime"]


def kube_get(cluster, path):
    """A GET of the cluster's Kubernetes API (the real cluster's as its administrator)."""
    return cluster.get(path)


def job_services(cluster, job_id):
    """The Services labelled with the job's id."""
    return kube_get(cluster, "/api/v1/namespaces/quarvel/services?labelSelector=job-name=" + job_id)["items"]


def job_pods(cluster, job_id):
    """The pods labelled with the job's id."""
    return kube_get(cluster, "/api/v1/namespaces/quarvel/pods?labelSelector=job-name=" + job_id)["items"]
