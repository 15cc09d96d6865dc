"""Output and resource streams and job control through the real plugin when
the cluster behaves as a real one does: measured metrics windows, logs cut or
split anywhere, and execs that fail inside the container."""

import time

from quarvel_driver import ResponseType, job_output, resource_utilization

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


def output_records(driver, rid):
    return [o for o in driver.responses_to(rid) if o.get("messageType") == ResponseType.JOB_OUTPUT]


def followed_output(driver, job_id, timeout=20.0):
    """Asks for the job's output and returns its records once the stream has completed."""
    rid = driver.request(job_output, job_id, username="alice")
    driver.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=timeout, complete=True)
    return output_records(driver, rid)


def test_output_cut_inside_characters_arrives_whole(sim, plugin):
    # The API server forwards a log in pieces of its 32 KiB buffer, and a piece may end inside a
    # character: every record must still be UTF-8 (else it is no JSON), and nothing lost.
    line = "h\u00e9llo w\u00f6rld \u2713 \u65e5\u672c\u8a9e \U0001F389 \u00ff\n"
    big = line * 6000
    for chunk_bytes, output in ((32768, [big]), (7, [line * 3, line, "\u00e9" * 50 + "\n"])):
        sim.next_script(output=output, outputInterval=0.05, runSeconds=0.6, logChunkBytes=chunk_bytes)
        subscribe_all(plugin)
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        records = followed_output(plugin, job_id)
        assert plugin.bad_frames == []
        assert "".join(o.get("output", "") for o in records) == "".join(output), chunk_bytes
        assert len(records) > 2
