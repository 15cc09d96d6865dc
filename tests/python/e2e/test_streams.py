"""Output and resource streams and job control through the real plugin when
the cluster behaves as a real one does: measured metrics windows, logs cut or
split anywhere, and execs that fail inside the container."""

import time

from quarvel_driver import resource_utilization

from e2e_support import submit, subscribe_all

METRICS_PATH = "/apis/metrics.k8s.io/v1beta1/namespaces/quarvel/pods/"


def test_fractional_metrics_window_sets_the_poll_interval(sim, plugin):
    # A metrics-server reports the measured window ("15.021s"); read as unknown it would mean a
    # poll every 30 s.
    sim.next_script(hold="running", window="0.2s", metricsDelaySeconds=0)
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    sim.clear_requests()
    rid = plugin.request(resource_utilization, job_id, username="alice")
    plugin.wait_for_response(rid, timeout=5)
    sim.wait_for(lambda: len(sim.requests(METRICS_PATH)) >= 3, timeout=6.0, what="three metrics polls")
    sim.job_action(job_id, "release")
