"""A progress line written without line feeds ("#" after "#") while the node rotates the job's log
in the real order (the kubelet renames the file, the runtime reopens the path a moment later, the
followed read stays on the renamed file until the plugin resumes it from the new one): every
byte the job wrote is shown, and the output marks a possible loss only at a rotation. Where bytes
and stamps cannot tell whether the new file's first "#" was shown already, it is shown again after
the mark (a repeat under a mark may be; a loss without one may not)."""

from quarvel_driver import ResponseType, job_output

from e2e_support import submit, subscribe_all

MAY_BE_MISSING = "[quarvel: output may be missing here: the cluster rotated the log while it was being read again]\n"


def output_text(driver, rid):
    return "".join(o.get("output", "") for o in driver.responses_to(rid)
                   if o.get("messageType") == ResponseType.JOB_OUTPUT)


def test_a_progress_line_across_rotations_shows_every_byte_with_marks_only_at_rotations(sim, plugin):
    subscribe_all(plugin)
    count = 250
    head = "Downloading ["
    writes = [head] + ["#"] * count + ["]\n", "done\n"]
    # a "#" every 0.1 s, a new file every 120 bytes written: two rotations, 12 s apart (the plugin
    # finds a read left on a renamed file within seconds, well before the next rotation)
    max_bytes = 120
    rotations = sum(len(w) for w in writes) // max_bytes
    for rule in ({"kubeletStamps": "lines"}, {"kubeletStamps": "entries"}):
        sim.next_script(hold="running", output=writes, outputInterval=0.1, logMaxBytes=max_bytes, **rule)
        job_id = submit(plugin)
        plugin.wait_for_status(job_id, "Running")
        rid = plugin.request(job_output, job_id, username="alice")
        # while the job runs, the output goes on past each rotation
        sim.wait_for(lambda: output_text(plugin, rid).endswith("done\n"), timeout=60, interval=0.1,
                     what="the whole progress line while the job runs")
        sim.job_action(job_id, "release")
        plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=30, complete=True)
        text = output_text(plugin, rid)
        # (a mark inside a line begins a line of its own)
        parts = [part[:-1] if part.endswith("#\n") else part for part in text.split(MAY_BE_MISSING)]
        # marks only at rotations: inside the progress line, at most one a rotation
        assert len(parts) - 1 <= rotations, (rule, text)
        assert parts[0].startswith(head), (rule, text)
        for part in parts[1:]:
            assert part[:1] in ("#", "]"), (rule, text)
        # every byte: the line whole, each "#" at least once (a few again after a mark)
        shown = "".join(parts)
        assert shown.startswith(head) and shown.endswith("]\ndone\n"), (rule, text)
        hashes = shown[len(head):-len("]\ndone\n")]
        assert set(hashes) == {"#"} and count <= len(hashes) <= count + 3 * (len(parts) - 1), (rule, text)
