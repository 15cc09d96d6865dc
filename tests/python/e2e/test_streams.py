"""Output and resource streams and job control through the real plugin when
the cluster behaves as a real one does: measured metrics windows, logs cut or
split anywhere, and execs that fail inside the container."""

import time

from quarvel_driver import ErrorCode, JobOperation, ResponseType, job_control, job_output, resource_utilization

from e2e_support import TERMINAL, error_of, job_pods, jobs_of, statuses, submit, subscribe_all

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


def control(driver, job_id, operation):
    return driver.wait_for_response(driver.request(job_control, job_id, operation, username="alice"), timeout=10)


def test_control_works_in_an_image_with_only_a_posix_shell(sim, plugin):
    # busybox and alpine images have /bin/sh and no bash.
    sim.next_script(hold="running", programs=["sh"])
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")

    assert control(plugin, job_id, JobOperation.SUSPEND)["messageType"] == ResponseType.JOB_CONTROL
    plugin.wait_for_status(job_id, "Suspended")
    assert sim.job_info(job_id)["pods"][-1]["paused"]
    assert control(plugin, job_id, JobOperation.RESUME)["messageType"] == ResponseType.JOB_CONTROL
    assert not sim.job_info(job_id)["pods"][-1]["paused"]
    assert control(plugin, job_id, JobOperation.STOP)["messageType"] == ResponseType.JOB_CONTROL
    final = plugin.wait_for(lambda o: o.get("messageType") == ResponseType.JOB_STATUS and o.get("id") == job_id
                            and o.get("status") in TERMINAL, 10, what="the end of the job")
    assert final["status"] == "Finished"
    assert jobs_of(plugin, job_id)[0]["exitCode"] == 143
    assert [s["command"][0] for s in sim.exec_sessions(job=job_id)] == ["/bin/sh"] * 3


def test_a_command_that_fails_in_the_pod_is_an_error_and_changes_no_status(sim, plugin):
    # An image without any shell: the runtime reports the missing program on the exec's error
    # channel, and the pod goes on running.
    sim.next_script(hold="running", programs=[])
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")

    for operation in (JobOperation.SUSPEND, JobOperation.STOP):
        assert error_of(control(plugin, job_id, operation)) == (
            ErrorCode.OPERATION_FAILED, "Failed to perform operation")
    plugin.wait_for_log("stat /bin/sh: no such file or directory")
    assert statuses(plugin, job_id) == ["Pending", "Running"]
    assert jobs_of(plugin, job_id)[0]["status"] == "Running"
    pod = sim.job_info(job_id)["pods"][-1]
    assert pod["phase"] == "Running" and not pod["paused"]
    sim.job_action(job_id, "release")


def test_an_exec_cut_before_its_end_is_a_failure_and_changes_no_status(sim, plugin):
    # The connection drops after the command ran but before the server said how it ended: the
    # outcome is unknown, so the control is no success.
    sim.next_script(hold="running")
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    sim.job_script(job_id, execCut=True)

    assert error_of(control(plugin, job_id, JobOperation.SUSPEND)) == (
        ErrorCode.OPERATION_FAILED, "Failed to perform operation")
    plugin.wait_for_log("Websocket connection cut before the server closed it")
    assert statuses(plugin, job_id) == ["Pending", "Running"]
    assert jobs_of(plugin, job_id)[0]["status"] == "Running"
    sim.job_action(job_id, "finish", exitCode=0)
    plugin.wait_for_status(job_id, "Finished")


def test_a_cut_log_is_resumed_without_losing_or_repeating_a_line(sim, plugin):
    # A followed log may end without its last chunk (connection cut, TLS session closed without
    # close_notify, a proxy's time-out) or end cleanly while the container runs: the output is
    # complete only when the container has ended, and holds every line once.
    lines = ["line %02d of the job\n" % i for i in range(12)]
    subscribe_all(plugin)
    for action in ("abort", "truncate", "drop"):
        sim.next_script(output=lines, outputInterval=0.12, runSeconds=1.2, logChunkBytes=0)
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        pod = sim.job_info(job_id)["pods"][-1]["name"]
        rid = plugin.request(job_output, job_id, username="alice")
        plugin.wait_for(lambda o: "line 03" in o.get("output", "") and o in output_records(plugin, rid),
                        timeout=10, what="four lines")
        assert sim.stream_fault(stream="log", pod=pod, action=action)["applied"] == 1
        plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=15, complete=True)
        records = output_records(plugin, rid)
        assert "".join(o.get("output", "") for o in records) == "".join(lines), action
        assert sim.job_info(job_id)["pods"][-1]["state"] == "terminated"
        assert [o["seqId"] for o in records] == list(range(1, len(records) + 1))
        assert len(sim.requests("/api/v1/namespaces/quarvel/pods/%s/log" % pod)) >= 2, action
    assert plugin.bad_frames == []
    plugin.wait_for_log("Resuming the output of job")


def test_a_log_whose_chunk_framing_breaks_is_read_again_whole(sim, plugin):
    # The log of an ended job comes at once; a broken chunk framing on the way (a faulty proxy)
    # loses what follows it: the log is read again, not taken as ended.
    lines = ["line %02d of the job\n" % i for i in range(5)]
    sim.next_script(output=lines, outputInterval=0.01, runSeconds=0.1, logChunkBytes=0)
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Finished")
    pod = sim.job_info(job_id)["pods"][-1]["name"]
    sim.stream_fault(stream="log", pod=pod, action="badframe", next=True)

    rid = plugin.request(job_output, job_id, username="alice")
    plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=15, complete=True)
    assert "".join(o.get("output", "") for o in output_records(plugin, rid)) == "".join(lines)
    assert len(sim.requests("/api/v1/namespaces/quarvel/pods/%s/log" % pod)) >= 2
    plugin.wait_for_log("Malformed chunked body")


def test_output_asked_for_early_of_a_job_that_finishes_unseen_running(sim, plugin):
    # A short job can go from "Pending" to "Finished" between two reports of its pod (here: while
    # the pod watch is down): the output asked for while it waited is its whole log all the same.
    sim.next_script(hold="pending", output=["first\n", "second\n"], outputInterval=0.05, runSeconds=0.2)
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Pending")
    rid = plugin.request(job_output, job_id, username="alice")

    sim.fault(path="/api/v1/namespaces/quarvel/pods", match="exact", method="GET", action="status",
              status=500, count=1000)
    sim.stream_fault(stream="watch", action="drop")
    sim.job_action(job_id, "release")
    sim.wait_for_phase(job_id, "Succeeded")
    sim.clear_faults()

    plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=20, complete=True)
    assert statuses(plugin, job_id) == ["Pending", "Finished"]
    records = output_records(plugin, rid)
    assert "".join(o.get("output", "") for o in records) == "first\nsecond\n"


def test_a_log_cut_by_an_api_server_restart_goes_on_from_its_last_time_stamp(cluster, plugin):
    # The log is resumed with sinceTime, which reaches the kubelet in whole seconds, and the lines
    # of that second already passed on are dropped by their time stamps: none is lost or repeated.
    lines = ["line %02d, one of several in a second\n" % i for i in range(40)]
    cluster.next_script(output=lines, outputInterval=0.1, runSeconds=4, logChunkBytes=0)
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    rid = plugin.request(job_output, job_id, username="alice")
    plugin.wait_for(lambda o: "line 05" in o.get("output", "") and o in output_records(plugin, rid),
                    timeout=10, what="six lines")
    # The restarted API server refuses the log's resume with 403 Forbidden for a while, until it
    # has loaded the plugin's roles: the output goes on once it lets the reads through again.
    cluster.restart_api_server(
        logs_forbidden_until=lambda: "received non-streaming response: Forbidden" in plugin.stderr_text())
    end = plugin.wait_for(lambda o: o in plugin.responses_to(rid) and (
        o.get("complete") or o.get("messageType") != ResponseType.JOB_OUTPUT), timeout=60, what="the output's end")
    assert end.get("complete"), end
    assert "".join(o.get("output", "") for o in output_records(plugin, rid)) == "".join(lines)


def test_the_output_of_a_replaced_pod_goes_on_with_its_replacement(cluster, plugin):
    # The running pod is deleted and the Job controller starts another one (as for an eviction
    # that the Job does not count as a failure): the output is never complete with the first
    # pod's text alone.
    cluster.next_script(hold="running", output=[], logChunkBytes=0)
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    rid = plugin.request(job_output, job_id, username="alice")
    cluster.job_action(job_id, "output", text="first pod\n")
    plugin.wait_for(lambda o: "first pod" in o.get("output", "") and o in output_records(plugin, rid),
                    timeout=10, what="the first pod's output")

    status, _ = cluster.kube("PATCH", "/apis/batch/v1/namespaces/quarvel/jobs/" + job_id,
                             {"spec": {"backoffLimit": 1}}, "application/merge-patch+json")
    assert status == 200
    first = cluster.job_info(job_id)["pods"][-1]["name"]
    status, _ = cluster.kube("DELETE", "/api/v1/namespaces/quarvel/pods/%s?gracePeriodSeconds=0" % first)
    assert status == 200

    def replacement_runs():
        pods = [p for p in cluster.job_info(job_id)["pods"] if p["name"] != first]
        return pods and pods[-1]["state"] == "running"
    cluster.wait_for(replacement_runs, timeout=20, what="a new pod")
    cluster.job_action(job_id, "output", text="second pod\n")
    plugin.wait_for(lambda o: "second pod" in o.get("output", "") and o in output_records(plugin, rid),
                    timeout=10, what="the new pod's output")
    assert not any(o.get("complete") for o in output_records(plugin, rid))
    cluster.job_action(job_id, "release")
    plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=15, complete=True)
    assert "".join(o.get("output", "") for o in output_records(plugin, rid)) == "first pod\nsecond pod\n"


def test_output_completes_when_its_job_ended_while_the_cluster_could_not_be_asked(sim, plugin):
    # The log ends with the container, and the pod list that would tell so fails for a moment:
    # the back end has let go of the stream as its job ended, and the stream, waiting to ask
    # again, must still complete.
    sim.next_script(hold="running", output=["all of it\n"], logChunkBytes=0)
    subscribe_all(plugin)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    rid = plugin.request(job_output, job_id, username="alice")
    plugin.wait_for(lambda o: o.get("output") == "all of it\n", timeout=10, what="the output")
    sim.fault(path="/api/v1/namespaces/quarvel/pods", match="exact", query="labelSelector", action="reset", count=2)
    sim.job_action(job_id, "release")
    plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=15, complete=True)
    assert "".join(o.get("output", "") for o in output_records(plugin, rid)) == "all of it\n"


# With timestamps=true a kubelet before 1.26 stamps every entry of the runtime's log, the parts of
# a line too, a later one only the entries that begin lines: the simulated cluster plays both, the
# real cluster's node agent the 1.20 kubelet of its API server.
def stamping_rules(cluster):
    return [{"kubeletStamps": "entries"}, {"kubeletStamps": "lines"}] if cluster.name == "simulated" else [{}]


MAY_BE_MISSING = "[quarvel: output may be missing here: the cluster rotated the log while it was being read again]\n"


def output_text(records):
    return "".join(o.get("output", "") for o in records)


def followed_job(cluster, plugin, rule, *lines):
    """A running job whose output is asked for and has shown `lines` (written one by one)."""
    cluster.next_script(hold="running", output=[], **rule)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    rid = plugin.request(job_output, job_id, username="alice")
    for line in lines:
        cluster.job_action(job_id, "output", text=line)
    cluster.wait_for(lambda: output_text(output_records(plugin, rid)) == "".join(lines), timeout=10,
                     what="the output so far")
    return job_id, rid


def completed_output(cluster, plugin, job_id, rid):
    cluster.job_action(job_id, "release")
    plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=30, complete=True)
    return output_text(output_records(plugin, rid))


def test_the_kubelets_stamps_never_reach_the_output(cluster, plugin):
    # A 40,000-byte line (three entries), writes without a line feed (printf), a progress line of
    # carriage returns, and a container's own text that looks like a stamp: a time past, the time
    # of the write and a time to come.
    now = time.time()
    written_at = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(now)) + ".%03dZ" % (int(now * 1000) % 1000)
    outputs = [["x" * 40000 + "\n"],
               ["progress 10%", " 20%", " done\n"],
               ["\rprogress 10%", "\rprogress 20%", "\rprogress 100%\n"],
               ["built 2026-01-02T03:04:05.5Z by ci\n", "level=info ts=%s msg=started\n" % written_at,
                "valid until 2099-01-01T00:00:00Z (no expiry)\n"]]
    subscribe_all(plugin)
    for rule in stamping_rules(cluster):
        for output in outputs:
            cluster.next_script(output=output, outputInterval=0.05, runSeconds=0.5, **rule)
            job_id = submit(plugin)
            assert output_text(followed_output(plugin, job_id)) == "".join(output), (rule, output[0][:20])


def test_stamps_that_go_backwards_lose_and_repeat_nothing(cluster, plugin):
    # The runtime stamps stdout and stderr on their own: "b" on stderr is stamped half a
    # microsecond before "a" written just before it; the log is read once more when the job has
    # ended, or resumed after a cut right between the two.
    subscribe_all(plugin)
    b = dict(text="b\n", stream="stderr", stampBackNs=500)
    for rule in stamping_rules(cluster):
        cluster.next_script(output=["start\n", {"after": 0.05, "text": "a\n"}, dict(b, after=0)], runSeconds=0.3,
                            **rule)
        job_id = submit(plugin)
        assert output_text(followed_output(plugin, job_id)) == "start\na\nb\n", rule

        job_id, rid = followed_job(cluster, plugin, rule, "start\n", "a\n")
        cluster.cut_log_reads(job_id, lambda: cluster.job_action(job_id, "output", **b))
        assert completed_output(cluster, plugin, job_id, rid) == "start\na\nb\n", rule


def test_a_line_across_a_rotation_of_the_log_is_handed_on_once(cluster, plugin):
    # The kubelet rotates the container's log between the beginning of a line and its end, the new
    # file taking the path in the same step; the log is read once more when the job has ended, from
    # the new file. Where the line's end was sent without its stamp (a kubelet of 1.26 or later),
    # nothing tells the new file's first entry from another line like it after a file rotated away
    # unread: it is shown after the mark rather than taken for the end already shown.
    subscribe_all(plugin)
    for rule in stamping_rules(cluster):
        job_id, rid = followed_job(cluster, plugin, rule, "Downloading... ")
        cluster.job_action(job_id, "rotate", rotation="exchange")
        cluster.job_action(job_id, "output", text="done\n")
        expected = ["Downloading... done\n"]
        if rule.get("kubeletStamps") == "lines":
            expected += ["Downloading... " + MAY_BE_MISSING + "done\n",
                         "Downloading... done\n" + MAY_BE_MISSING + "done\n"]
        assert completed_output(cluster, plugin, job_id, rid) in expected, rule


def test_a_log_file_served_again_in_the_same_read_is_handed_on_once(cluster, plugin):
    # A kubelet before 1.26 takes a change of the log file's attributes (a chmod) for a new file at
    # the path: it serves the file again from its beginning in the same answer, after whole lines
    # or after a write without a line feed, and goes on.
    subscribe_all(plugin)
    for rule in stamping_rules(cluster):
        for before, after in ((["one\n", "two\n"], ["three\n"]), (["one\n", "Downloading"], [" done\n", "next\n"])):
            job_id, rid = followed_job(cluster, plugin, rule, *before)
            cluster.job_action(job_id, "chmod")
            for text in after:
                cluster.job_action(job_id, "output", text=text)
            assert completed_output(cluster, plugin, job_id, rid) == "".join(before + after), (rule, before)


def test_a_cut_and_a_rotation_claim_no_loss_they_cannot_show(cluster, plugin):
    # The log is cut when everything has been handed on, and rotated before it is read again: the
    # old file may or may not have held more (here: nothing, or a line), which the new one cannot
    # tell.
    subscribe_all(plugin)
    for rule in stamping_rules(cluster):
        for between in ([], ["lost with the old file\n"]):
            job_id, rid = followed_job(cluster, plugin, rule, "one\n")

            def meanwhile():
                for line in between:
                    cluster.job_action(job_id, "output", text=line)
                cluster.job_action(job_id, "rotate")
                cluster.job_action(job_id, "output", text="two\n")
            cluster.cut_log_reads(job_id, meanwhile)
            assert completed_output(cluster, plugin, job_id, rid) == "one\n" + MAY_BE_MISSING + "two\n", rule


# The kubelet writes each stamp with nine digits of fraction, trailing zeros kept, in the zone the
# runtime wrote it in. Runtime clocks whose stamps all end in zeros: a tick of 100 ns (Windows,
# CRI-O here), of a microsecond, of a tenth of a second; and runtimes in local time.
RUNTIME_CLOCKS = [dict(logTick=100), dict(logTick=1000, logZone="+01:00"), dict(logTick=100000000, logZone="-03:30")]


def end_reads(cluster, job_id, count):
    """Ends each open log read of the job cleanly once it has sent `count` bytes (the simulated
    cluster tells how many reads that was: the plugin's one)."""
    answer = cluster.job_action(job_id, "endlogs", bytes=count)
    assert answer.get("applied", 1) == 1, answer


def stamp_bytes(clock):
    """The length of the kubelet's stamp and its space on a runtime of this clock."""
    return len("2026-12-15T05:15:43.100000000") + len(clock.get("logZone", "Z")) + 1


def test_stamps_that_end_in_zeros_never_reach_the_output(cluster, plugin):
    # Writes without a line feed (printf), a 40,000-byte line (three entries) and a progress line
    # of carriage returns: under the kubelet's rule before 1.26 each entry is stamped, inside lines
    # too, and every stamp here ends in 0.
    output = ["progress 10%", " 20%", " done\n", "x" * 40000 + "\n", "\rprogress 10%", "\rprogress 20%",
              "\rprogress 100%\n", "last line\n"]
    subscribe_all(plugin)
    for rule in stamping_rules(cluster):
        for clock in RUNTIME_CLOCKS:
            cluster.next_script(output=output, outputInterval=0.03, runSeconds=0.5, **dict(rule, **clock))
            job_id = submit(plugin)
            assert output_text(followed_output(plugin, job_id)) == "".join(output), (rule, clock)


def test_a_read_resumed_inside_a_line_goes_on_where_it_was_cut(cluster, plugin):
    # "one" lies two seconds back when "Downloading... done" comes, so that the resumed read, which
    # asks for the log since the second before the last line begun, starts with the line that was
    # cut (its stamp ending in 0); the read ends cleanly after "do".
    subscribe_all(plugin)
    for rule in stamping_rules(cluster):
        clock = dict(logTick=100)
        job_id, rid = followed_job(cluster, plugin, dict(rule, **clock), "one\n")
        one_written = time.monotonic()
        cluster.wait_for(lambda: time.monotonic() > one_written + 2.2, timeout=5, what="two seconds past \"one\"")
        cut = 2 * stamp_bytes(clock) + len("one\nDownloading... do")
        end_reads(cluster, job_id, cut)
        cluster.job_action(job_id, "output", text="Downloading... done\n")
        cluster.wait_for(lambda: "Downloading... do" in output_text(output_records(plugin, rid)), timeout=10,
                         what="the output up to the cut")
        cluster.job_action(job_id, "output", text="next\n")
        assert completed_output(cluster, plugin, job_id, rid) == "one\nDownloading... done\nnext\n", rule


# Where a read ends cleanly (the API server's link to the kubelet broke) in what follows the text
# handed on so far: (what was written before, bytes into what follows, what follows).
CLEAN_ENDS = [
    ("inside a stamp", ["first\n"], 12, ["second line\n", "third\n"]),
    ("right before a stamp's space", ["first\n"], "stamp", ["second line\n", "third\n"]),
    ("inside an entry", ["first\n"], "stamp+3", ["second line\n", "third\n"]),
    ("inside the stamp of a line's second part", ["progress 10%"], 12, [" 20%", " done\n", "third\n"]),
]


def test_a_read_that_ends_cleanly_anywhere_hands_on_each_byte_once(cluster, plugin):
    subscribe_all(plugin)
    clock = dict(logTick=100)
    for rule in stamping_rules(cluster):
        for where, before, at, after in CLEAN_ENDS:
            job_id, rid = followed_job(cluster, plugin, dict(rule, **clock), *before)
            first = stamp_bytes(clock) + len("".join(before).encode())
            offset = {"stamp": stamp_bytes(clock) - 1, "stamp+3": stamp_bytes(clock) + 3}.get(at, at)
            end_reads(cluster, job_id, first + offset)
            for text in after:
                cluster.job_action(job_id, "output", text=text)
            assert completed_output(cluster, plugin, job_id, rid) == "".join(before + after), (rule, where)


def test_a_rotation_after_a_cut_neither_eats_text_nor_hides_a_loss(cluster, plugin):
    # The reads are cut, and meanwhile the log is written to and rotated.
    subscribe_all(plugin)
    gap = "\n" + MAY_BE_MISSING

    def cut_and(job_id, *steps):
        def meanwhile():
            cut_at = time.monotonic()
            for step in steps:
                if step == "rotate":
                    cluster.job_action(job_id, "rotate")
                elif step == "later":
                    # what comes next is stamped well after the cut
                    cluster.wait_for(lambda: time.monotonic() > cut_at + 2.5, timeout=5, what="a while after the cut")
                else:
                    cluster.job_action(job_id, "output", text=step)
        cluster.cut_log_reads(job_id, meanwhile)

    for rule in stamping_rules(cluster):
        rule = dict(rule, logTick=100)
        # A line lost with the old file, and the new one begins with an empty line.
        job_id, rid = followed_job(cluster, plugin, rule, "one\ntwo\n")
        cut_and(job_id, "three\n", "rotate", "\nfour\n")
        assert completed_output(cluster, plugin, job_id, rid) == "one\ntwo\n" + MAY_BE_MISSING + "\nfour\n", rule

        # Nothing lost (a rotation, then the cut), the new file begins with an empty line: the old
        # file may have held more, which may be said, but the empty line stays.
        job_id, rid = followed_job(cluster, plugin, rule, "one\n")
        cluster.job_action(job_id, "rotate")
        cut_and(job_id, "\nfour\n")
        assert completed_output(cluster, plugin, job_id, rid).replace(MAY_BE_MISSING, "") == "one\n\nfour\n", rule

        # A line handed on in part, and a new file that begins with what its end could have gone
        # on with, but was written well after the cut.
        job_id, rid = followed_job(cluster, plugin, rule, "Progress: 50%")
        cut_and(job_id, "rotate", "later", "%d items\n")
        assert completed_output(cluster, plugin, job_id, rid).replace(gap, "") == "Progress: 50%%d items\n", rule

        if rule.get("kubeletStamps", "entries") == "entries":
            # The same at once after the cut, from a kubelet seen to stamp every entry (a stamp
            # inside a line has come).
            job_id, rid = followed_job(cluster, plugin, rule, "Progress: ", "50%")
            cut_and(job_id, "rotate", "%d items\n")
            assert completed_output(cluster, plugin, job_id, rid).replace(gap, "") == "Progress: 50%%d items\n"


def test_entries_sharing_a_stamp_across_a_rotation_are_handed_on_once(cluster, plugin):
    # stdout and stderr stamped alike, on a clock of 100 ns, and the log rotated between the two
    # entries while the reads are cut. The resumed read begins with the second entry, which the
    # count of the first one handed on under that stamp does not fit: shorter, longer, without a
    # line feed. Cut once more, the reads begin with it again.
    subscribe_all(plugin)
    for rule in stamping_rules(cluster):
        for second in ("b\n", "b" * 30 + "\n", "b"):
            job_id, rid = followed_job(cluster, plugin, dict(rule, logTick=100), "a long line\n")

            def meanwhile():
                cluster.job_action(job_id, "rotate")
                cluster.job_action(job_id, "output", text=second, stream="stderr", stampBackNs=0)
            cluster.cut_log_reads(job_id, meanwhile)

            def shown():
                # (the old file may have held more, which may be said)
                return output_text(output_records(plugin, rid)).replace(MAY_BE_MISSING, "")
            try:
                cluster.wait_for(lambda: shown() == "a long line\n" + second, timeout=10, what=second)
            except AssertionError:
                assert shown() == "a long line\n" + second, (rule, second)
            cluster.cut_log_reads(job_id, lambda: cluster.job_action(job_id, "output", text="c\n"))
            assert completed_output(cluster, plugin, job_id, rid).replace(MAY_BE_MISSING, "") == \
                "a long line\n" + second + "c\n", (rule, second)


def test_a_line_after_a_cut_and_a_rotation_is_handed_on_while_the_job_runs(cluster, plugin):
    # The new file's first entry may wait while its text cannot tell whether it goes on with the
    # last line handed on, but only for seconds: not until the container ends.
    subscribe_all(plugin)
    for rule in stamping_rules(cluster):
        for first, then in (("a long line\n", "b\n"), ("Downloading... ", "Unpacking\n")):
            job_id, rid = followed_job(cluster, plugin, dict(rule, logTick=100), first)

            def meanwhile():
                cluster.job_action(job_id, "rotate")
                cluster.job_action(job_id, "output", text=then)
            cluster.cut_log_reads(job_id, meanwhile)
            # (the old file may have held more, which may be said)
            gap = MAY_BE_MISSING if first.endswith("\n") else "\n" + MAY_BE_MISSING

            def shown():
                return output_text(output_records(plugin, rid)).replace(gap, "")
            try:
                cluster.wait_for(lambda: shown() == first + then, timeout=10, what=then)
            except AssertionError:
                assert shown() == first + then, rule
            assert completed_output(cluster, plugin, job_id, rid).replace(gap, "") == first + then, rule


KUBELET_ERRORS = [
    "unable to retrieve container logs for ",   # the runtime lost the container (its id follows)
    'failed to try resolving symlinks in path "/var/log/pods/quarvel_pod/c/0.log": lstat /var/log/pods/quarvel_pod'
    '/c/0.log: no such file or directory',
]


def test_the_kubelets_errors_inside_a_log_never_reach_the_output(cluster, plugin):
    # The kubelet commits its 200 before it reads the log, and an error met then is the body's
    # bare text. A first read of a running job, of an ended one, and a resumed read meet it; the
    # container's own text that reads like it is kept.
    look_alike = "unable to retrieve container logs for containerd://%s\n" % ("0" * 64)
    subscribe_all(plugin)
    for text in KUBELET_ERRORS:
        cluster.next_script(hold="running", output=["hello\n", look_alike], outputInterval=0.02)
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        if text.endswith(" for "):
            text += job_pods(cluster, job_id)[0]["status"]["containerStatuses"][0]["containerID"]
        error = {"text": text}
        cluster.wait_for(lambda: cluster.job_info(job_id)["pods"][-1]["log"] == "hello\n" + look_alike, timeout=10,
                         what="the output")
        cluster.job_action(job_id, "logerror", reads=1, **error)
        rid = plugin.request(job_output, job_id, username="alice")
        cluster.wait_for(lambda: look_alike in output_text(output_records(plugin, rid)), timeout=15,
                         what="the output read again")
        assert output_text(output_records(plugin, rid)) == "hello\n" + look_alike, text
        cluster.job_action(job_id, "logerror", reads=1, **error)
        cluster.cut_log_reads(job_id, lambda: cluster.job_action(job_id, "output", text="more\n"))
        assert completed_output(cluster, plugin, job_id, rid) == "hello\n" + look_alike + "more\n", text

        cluster.job_action(job_id, "logerror", reads=1, **error)
        assert output_text(followed_output(plugin, job_id)) == "hello\n" + look_alike + "more\n", text


def test_a_read_left_on_a_renamed_file_goes_on_while_the_job_runs(cluster, plugin):
    # A node rotates a container's log by renaming its file, the runtime opening the new one at the
    # path a moment later: the kubelet's followed read stays on the renamed file, silent while the
    # container writes on. A job printing a line every 0.2 s for 30 s, its log rotated every few
    # KiB, shows the lines written after each rotation within seconds while it runs, and at its end
    # the whole output once, in order, a mark only at a rotation (nothing in the log shows that no
    # whole file was rotated away in between).
    subscribe_all(plugin)
    count = 150
    lines = ["line %03d %s\n" % (i, "x" * 48) for i in range(1, count + 1)]
    # about 40 lines a file (on the real node the file holds each entry's stamp and stream too): a
    # rotation about every 8 s
    per_line = len(lines[0]) + (0 if cluster.name == "simulated" else 40)
    for rule in stamping_rules(cluster):
        cluster.next_script(hold="running", output=lines, outputInterval=0.2, logMaxBytes=40 * per_line, **rule)
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        rid = plugin.request(job_output, job_id, username="alice")
        seen = {}

        def all_seen():
            now = time.monotonic()
            for line in output_text(output_records(plugin, rid)).splitlines():
                if line.startswith("line "):
                    seen.setdefault(int(line[5:8]), now)
            return len(seen) == count
        cluster.wait_for(all_seen, timeout=90, interval=0.1, what="every line while the job runs")
        # Each line came within seconds of its write, the job running all along (it is held): the
        # quiet look of a read that was chatty (1 to 1.25 s), the time given to deliver (1.25 s) and
        # the resume; the lines that follow at once tell the reader the new file's first entry. A
        # line is written 0.2 s after the one before it, or later on a busy machine (the writer's
        # delays add up over the job), so the lag of the first line written after a stall is the
        # time since the line before it came, less those 0.2 s; the lag from the first line's
        # arrival on a schedule of exactly 0.2 s is printed beside it.
        lag = max(seen[i] - seen[i - 1] for i in range(2, count + 1)) - 0.2
        scheduled = max(seen[i] - (seen[1] + 0.2 * (i - 1)) for i in seen)
        print("lag after a rotation: %.2f s, %.2f s on the schedule (%s)" % (lag, scheduled, rule))
        assert lag < 4, (rule, lag, scheduled)
        text = completed_output(cluster, plugin, job_id, rid)
        assert text.replace(MAY_BE_MISSING, "") == "".join(lines), rule
        assert text.count(MAY_BE_MISSING) <= count // 40, rule
