"""A followed read that the kubelet leaves on a renamed file, in the node's order (the kubelet
renames the file, the runtime reopens the path a moment later), where the job does not write on
steadily: it pauses at the rotation, the rotation comes in the read's first second, the new file's
first entry is stamped before the last one shown, or the job ends after a second rotation. Every
line comes within seconds while the job runs, and none is lost without a mark at the job's end."""

import threading
import time

import pytest

from quarvel_driver import ResponseType, job_output

from e2e_support import submit, subscribe_all

MAY_BE_MISSING = "[quarvel: output may be missing here: the cluster rotated the log while it was being read again]\n"

STAMPING = [{"kubeletStamps": "lines"}, {"kubeletStamps": "entries"}]


def output_text(driver, rid):
    return "".join(o.get("output", "") for o in driver.responses_to(rid)
                   if o.get("messageType") == ResponseType.JOB_OUTPUT)


def shown(driver, rid):
    return output_text(driver, rid).replace(MAY_BE_MISSING, "")


def running_job(sim, plugin, rule):
    """A running job that writes only what the test has it write, and the request for its output."""
    subscribe_all(plugin)
    sim.next_script(hold="running", output=[], **rule)
    job_id = submit(plugin)
    plugin.wait_for_status(job_id, "Running")
    return job_id, plugin.request(job_output, job_id, username="alice")


def write(sim, job_id, lines, every=0.1, **extra):
    for line in lines:
        sim.job_action(job_id, "output", text=line, **extra)
        time.sleep(every)


def lag_of(sim, plugin, rid, job_id, lines, every=0.2):
    """Writes the lines `every` apart (the writer's own thread) and returns how long the first one
    took to be shown."""
    writer = threading.Thread(target=write, args=(sim, job_id, lines, every))
    written = time.monotonic()
    writer.start()
    try:
        sim.wait_for(lambda: lines[0] in output_text(plugin, rid), timeout=30, interval=0.05, what=lines[0])
        return time.monotonic() - written
    finally:
        writer.join()


def completed(sim, plugin, job_id, rid):
    sim.job_action(job_id, "release")
    plugin.wait_for_response(rid, ResponseType.JOB_OUTPUT, timeout=30, complete=True)
    return output_text(plugin, rid)


@pytest.mark.parametrize("rule", STAMPING, ids=lambda r: r["kubeletStamps"])
def test_a_job_that_pauses_at_a_rotation_shows_its_next_lines_within_seconds(sim, plugin, rule):
    # A job writing a line every 0.1 s, silent for 2 s while its log is rotated: the look made
    # while it is silent finds the new file empty, which does not tell that the read brought all.
    job_id, rid = running_job(sim, plugin, rule)
    before = ["a%02d\n" % i for i in range(1, 16)]
    write(sim, job_id, before)
    sim.wait_for(lambda: shown(plugin, rid) == "".join(before), timeout=10, what="the lines before")
    sim.job_action(job_id, "rotate")
    time.sleep(2)
    after = ["b%02d\n" % i for i in range(1, 11)]
    lag = lag_of(sim, plugin, rid, job_id, after, every=0.1)
    print("lag after a pause at a rotation: %.2f s (%s)" % (lag, rule))
    assert lag < 4, (rule, lag)
    text = completed(sim, plugin, job_id, rid)
    assert text.replace(MAY_BE_MISSING, "") == "".join(before + after), (rule, text)


@pytest.mark.parametrize("rule", STAMPING, ids=lambda r: r["kubeletStamps"])
def test_a_rotation_in_a_reads_first_second_shows_the_next_lines_within_seconds(sim, plugin, rule):
    # Before the read has shown its pace (two lines), the log is rotated; the job writes on.
    job_id, rid = running_job(sim, plugin, rule)
    write(sim, job_id, ["first\n", "second\n"], every=0.05)
    sim.wait_for(lambda: shown(plugin, rid) == "first\nsecond\n", timeout=10, what="the first lines")
    sim.job_action(job_id, "rotate")
    after = ["c%02d\n" % i for i in range(1, 31)]
    lag = lag_of(sim, plugin, rid, job_id, after, every=0.2)
    print("lag after a rotation in the read's first second: %.2f s (%s)" % (lag, rule))
    assert lag < 4, (rule, lag)
    text = completed(sim, plugin, job_id, rid)
    assert text.replace(MAY_BE_MISSING, "") == "first\nsecond\n" + "".join(after), (rule, text)


@pytest.mark.parametrize("rule", STAMPING, ids=lambda r: r["kubeletStamps"])
def test_a_new_files_entry_stamped_before_the_last_one_shown_comes_while_the_job_runs(sim, plugin, rule):
    # stdout and stderr are stamped on their own: the new file's first entry (stderr's) is stamped
    # half a second before the last one shown, and the job is quiet after it.
    job_id, rid = running_job(sim, plugin, rule)
    write(sim, job_id, ["out %d\n" % i for i in range(1, 4)])
    sim.wait_for(lambda: shown(plugin, rid) == "out 1\nout 2\nout 3\n", timeout=10, what="the lines before")
    sim.job_action(job_id, "rotate")
    sim.job_action(job_id, "output", text="err\n", stream="stderr", stampBackNs=500000000)
    sim.wait_for(lambda: shown(plugin, rid) == "out 1\nout 2\nout 3\nerr\n", timeout=12, interval=0.1,
                 what="the new file's entry while the job runs")
    # the read was left on the renamed file, and resumed: nothing tells that no file went between
    assert MAY_BE_MISSING in output_text(plugin, rid), rule
    text = completed(sim, plugin, job_id, rid)
    assert text.replace(MAY_BE_MISSING, "") == "out 1\nout 2\nout 3\nerr\n", (rule, text)


@pytest.mark.parametrize("rule", STAMPING, ids=lambda r: r["kubeletStamps"])
def test_a_file_rotated_away_before_the_job_ends_is_marked(sim, plugin, rule):
    # "one", a rotation, "two", a second rotation, the job's end, all before the read was looked
    # at: the followed read, left on the first file, ends with the container, and the last read
    # finds the newest file empty. "two" went with the file between: the output says so.
    job_id, rid = running_job(sim, plugin, rule)
    sim.job_action(job_id, "output", text="one\n")
    sim.wait_for(lambda: shown(plugin, rid) == "one\n", timeout=10, what="one")
    sim.job_action(job_id, "rotate")
    sim.job_action(job_id, "output", text="two\n")
    sim.job_action(job_id, "rotate")
    text = completed(sim, plugin, job_id, rid)
    assert text.replace(MAY_BE_MISSING, "") in ("one\n", "one\ntwo\n"), (rule, text)
    assert "two\n" in text or text == "one\n" + MAY_BE_MISSING, (rule, text)


def looks(sim):
    return sum(1 for r in sim.requests("/api/v1/namespaces/") if "tailLines=1" in (r.get("query") or ""))


@pytest.mark.parametrize("rule", STAMPING, ids=lambda r: r["kubeletStamps"])
def test_a_rotation_after_the_look_in_a_pause_shows_the_next_lines_within_seconds(sim, plugin, rule):
    # A job writing in bursts: the look made early in its pause finds the line shown last, and the
    # log is rotated after that look, before the next burst.
    job_id, rid = running_job(sim, plugin, rule)
    before = ["a%02d\n" % i for i in range(1, 16)]
    looked = looks(sim)
    write(sim, job_id, before)
    sim.wait_for(lambda: shown(plugin, rid) == "".join(before), timeout=10, what="the lines before")
    sim.wait_for(lambda: looks(sim) > looked, timeout=10, interval=0.05, what="the look in the pause")
    sim.job_action(job_id, "rotate")
    after = ["b%02d\n" % i for i in range(1, 31)]
    lag = lag_of(sim, plugin, rid, job_id, after, every=0.2)
    print("lag after a rotation after the look in a pause: %.2f s (%s)" % (lag, rule))
    assert lag < 4, (rule, lag)
    text = completed(sim, plugin, job_id, rid)
    assert text.replace(MAY_BE_MISSING, "") == "".join(before + after), (rule, text)


def followed_reads(sim):
    return sum(1 for r in sim.requests("/api/v1/namespaces/quarvel/pods/")
               if r["path"].endswith("/log") and "follow=true" in r.get("query", ""))


@pytest.mark.parametrize("rule", STAMPING, ids=lambda r: r["kubeletStamps"])
def test_a_progress_line_written_a_byte_every_8_s_is_resumed_only_at_a_rotation(sim, plugin, rule):
    # A byte every 8 s: the look made after each one (a kubelet of 1.26 or later sends it without
    # its stamp) finds the line as the read brought it, and the read is not resumed for it. The
    # log rotated just after a byte (as a node's size check does) leaves the read on the renamed
    # file: it is resumed, and the next byte shown within seconds.
    job_id, rid = running_job(sim, plugin, rule)
    sim.job_action(job_id, "output", text="Downloading [")
    sim.wait_for(lambda: shown(plugin, rid) == "Downloading [", timeout=10, what="the line's beginning")
    for count in (1, 2):
        sim.job_action(job_id, "output", text="#")
        sim.wait_for(lambda: shown(plugin, rid).count("#") == count, timeout=10, what="byte %d" % count)
        time.sleep(8)
    assert followed_reads(sim) == 1, rule
    sim.job_action(job_id, "output", text="#")
    sim.job_action(job_id, "rotate")
    sim.wait_for(lambda: shown(plugin, rid).count("#") == 3, timeout=10, what="byte 3")
    time.sleep(8)
    sim.job_action(job_id, "output", text="#")
    written = time.monotonic()
    sim.wait_for(lambda: shown(plugin, rid).count("#") >= 4, timeout=30, interval=0.05, what="byte 4")
    lag = time.monotonic() - written
    print("lag of a progress line's byte after a rotation: %.2f s, %d followed reads (%s)"
          % (lag, followed_reads(sim), rule))
    assert lag < 4, (rule, lag)
    assert followed_reads(sim) == 2, rule
    text = completed(sim, plugin, job_id, rid)
    assert text.replace(MAY_BE_MISSING, "").replace("\n", "") in ("Downloading [####", "Downloading [#####"), \
        (rule, text)


def play(sim, job_id, schedule):
    """Runs the schedule (seconds from now, then the text of a line to write, or "rotate") on a
    thread of its own; returns the thread and a map of each line to the moment it was written."""
    written = {}

    def run():
        start = time.monotonic()
        for at, what in schedule:
            time.sleep(max(0.0, start + at - time.monotonic()))
            if what == "rotate":
                sim.job_action(job_id, "rotate")
            else:
                written[what] = time.monotonic()
                sim.job_action(job_id, "output", text=what)

    player = threading.Thread(target=run)
    player.start()
    return player, written


def lags_after_rotation(sim, plugin, rid, job_id, schedule):
    """Plays the schedule and returns how long each line written after its first rotation took to
    be shown (the output looked at every 20 ms), and those lines."""
    player, written = play(sim, job_id, schedule)
    rotated_at = next(at for at, what in schedule if what == "rotate")
    after = [what for at, what in schedule if what != "rotate" and at > rotated_at]
    lags = {}
    deadline = time.monotonic() + schedule[-1][0] + 30
    while len(lags) < len(after) and time.monotonic() < deadline:
        text = shown(plugin, rid)
        now = time.monotonic()
        for line in after:
            if line not in lags and line in written and line in text:
                lags[line] = now - written[line]
        time.sleep(0.02)
    player.join()
    return lags, after


# A new read whose job writes now and then: `a`, `b` 3 s later, the log rotated 1.5 s after that
# (just after the look made in the read's first silence), then a line every 3 s and a second
# rotation. Bursts of five lines every 3 s, the log rotated 1.5 s or 2.9 s after the second burst.
ROTATIONS_IN_A_NEW_READS_SILENCE = {
    "lines": [(0, "a\n"), (3, "b\n"), (4.5, "rotate"), (6, "c\n"), (9, "d\n"), (12, "e\n"), (13.5, "rotate"),
              (15, "f\n")],
    "bursts, rotated 1.5 s after the second": [
        (burst * 3 + i * 0.02, "%s%d\n" % ("vwxyz"[burst], i)) for burst in range(5) for i in range(5)
    ] + [(3.08 + 1.5, "rotate")],
    "bursts, rotated 2.9 s after the second": [
        (burst * 3 + i * 0.02, "%s%d\n" % ("vwxyz"[burst], i)) for burst in range(5) for i in range(5)
    ] + [(3.08 + 2.9, "rotate")],
}


@pytest.mark.parametrize("rule", STAMPING, ids=lambda r: r["kubeletStamps"])
@pytest.mark.parametrize("case", sorted(ROTATIONS_IN_A_NEW_READS_SILENCE))
def test_a_rotation_in_a_new_reads_silence_loses_nothing_and_shows_the_next_lines_within_seconds(sim, plugin, rule,
                                                                                                   case):
    job_id, rid = running_job(sim, plugin, rule)
    schedule = sorted(ROTATIONS_IN_A_NEW_READS_SILENCE[case])
    lags, after = lags_after_rotation(sim, plugin, rid, job_id, schedule)
    print("lags after the rotations (%s, %s): %s" % (case, rule, ", ".join(
        "%s %.2f" % (line.strip(), lags.get(line, -1)) for line in after)))
    text = completed(sim, plugin, job_id, rid)
    lines = "".join(what for at, what in schedule if what != "rotate")
    # nothing lost, not even under a mark
    assert text.replace(MAY_BE_MISSING, "") == lines, (case, rule, text)
    assert sorted(lags) == sorted(after) and max(lags.values()) < 4, (case, rule, lags)


@pytest.mark.parametrize("rule", STAMPING, ids=lambda r: r["kubeletStamps"])
def test_a_rotation_inside_a_burst_shows_the_rest_of_the_burst_within_seconds(sim, plugin, rule):
    # Five lines 20 ms apart every 3 s; the log is rotated after the fourth burst's second line.
    job_id, rid = running_job(sim, plugin, rule)
    schedule = [(burst * 3 + i * 0.02, "%s%d\n" % ("pqrstu"[burst], i)) for burst in range(6) for i in range(5)]
    schedule = sorted(schedule + [(9.03, "rotate")])
    lags, after = lags_after_rotation(sim, plugin, rid, job_id, schedule)
    print("lags after a rotation inside a burst (%s): %s" % (rule, ", ".join(
        "%s %.2f" % (line.strip(), lags.get(line, -1)) for line in after)))
    text = completed(sim, plugin, job_id, rid)
    assert text.replace(MAY_BE_MISSING, "") == "".join(what for at, what in schedule if what != "rotate"), \
        (rule, text)
    assert sorted(lags) == sorted(after) and max(lags.values()) < 4, (rule, lags)
