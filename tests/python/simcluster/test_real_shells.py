"""Kill lines run by the real shells of Debian's packages (dash, bash, busybox sh, mksh), each in a
PID namespace of its own beside stand-ins of a pod's processes, as both stand-in clusters run an
exec's shell line: what the shell answers and what the kernel did to the program."""

import errno
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import time

import pytest

from simcluster import pidns
from simcluster.expansion import expanded_container
from simcluster.pidns import PodLayout, StandInError, image_shell, is_safe_line, run_line, split_plugin_traps, \
    standin_line

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

SHELLS = {
    # shell: (image, exec'd program)
    "dash": ("debian:12", "sh"),
    "bash": ("debian:12", "bash"),
    "busybox": ("busybox:1.36", "sh"),
    "mksh": ("quarvel/mksh:1", "sh"),
}

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not all(shutil.which(p) for p in ("unshare", "nsenter", "dash", "bash", "busybox", "mksh")),
    reason="needs root (PID namespaces) and the shells of tools/setup.sh")


def pod(image, command=("/app/program",), args=(), share=False):
    container = {"name": "c", "image": image, "command": list(command), "args": list(args)}
    return {"spec": {"shareProcessNamespace": share, "containers": [container]}}


ILLEGAL = "Illegal option"
# Each kill line of a suspend, by each shell, beside a program that is not PID 1 (the pod shares
# the pause container's process namespace): (stopped, status, text of the shell's error).
KILL_LINES = {
    "kill -s STOP -1": {"dash": (False, 2, "kill: Illegal option -1"), "bash": (True, 0, ""),
                        "busybox": (True, 0, ""), "mksh": (False, 1, "kill: -1: unknown option")},
    "kill -SIGSTOP -1": {"dash": (False, 2, "kill: Illegal option -S"), "bash": (True, 0, ""),
                         "busybox": (True, 0, ""), "mksh": (True, 0, "")},
    "kill -s STOP -- -1": {"dash": (True, 0, ""), "bash": (True, 0, ""),
                           "busybox": (True, 1, "sh: invalid number '--'"), "mksh": (True, 0, "")},
    "kill -STOP -1": {"dash": (True, 0, ""), "bash": (True, 0, ""), "busybox": (True, 0, ""), "mksh": (True, 0, "")},
}


@pytest.mark.parametrize("line, shell", [(line, shell) for line in KILL_LINES for shell in SHELLS])
def test_a_kill_line_of_a_suspend_in_each_real_shell(line, shell):
    stopped, status, error = KILL_LINES[line][shell]
    image, program = SHELLS[shell]
    outcome = run_line(PodLayout(pod(image, share=True)), program, line)
    assert (outcome.stopped, outcome.status) == (stopped, status), outcome.as_dict()
    assert outcome.program_pid != 1 and outcome.terminated is None
    if error:
        assert error in outcome.stderr.decode()
    else:
        assert outcome.stderr == b""


# The line that every shell takes, for each control, beside the program and with it as PID 1:
# kill(-1) skips PID 1 and the shell itself, so with nothing else in the pod it fails with ESRCH.
NO_SUCH_PROCESS = {"dash": "/bin/sh: 1: kill: No such process", "bash": "/bin/bash: line 1: kill: (-1) - No such process",
                   "busybox": "sh: can't kill pid -1: No such process", "mksh": "/bin/sh: kill: -1: No such process"}


@pytest.mark.parametrize("shell", SHELLS)
def test_the_program_as_pid_1_is_never_reached(shell):
    image, program = SHELLS[shell]
    layout = PodLayout(pod(image))
    for line, paused in (("kill -STOP -1", False), ("kill -TERM -1", False), ("kill -CONT -1", True)):
        outcome = run_line(layout, program, line, paused=paused)
        assert outcome.program_pid == 1
        assert outcome.status == 1 and NO_SUCH_PROCESS[shell] in outcome.stderr.decode(), outcome.as_dict()
        assert (outcome.stopped, outcome.terminated) == (paused, None)
    # Aimed at PID 1 itself, the signal is dropped by the kernel (no handler) and the shell answers
    # success.
    for line in ("kill -STOP 1", "kill -KILL 1"):
        outcome = run_line(layout, program, line)
        assert (outcome.status, outcome.stopped, outcome.terminated) == (0, False, None)


@pytest.mark.parametrize("shell", SHELLS)
def test_resume_and_stop_of_a_suspended_program(shell):
    image, program = SHELLS[shell]
    layout = PodLayout(pod(image, share=True))
    resumed = run_line(layout, program, "kill -CONT -1", paused=True)
    assert (resumed.status, resumed.stopped, resumed.terminated) == (0, False, None)
    # SIGTERM to a stopped program waits for SIGCONT; the line of a stop sends both.
    waiting = run_line(layout, program, "kill -TERM -1", paused=True)
    assert (waiting.stopped, waiting.terminated, waiting.pending) == (True, None, [signal.SIGTERM])
    ended = run_line(layout, program, "kill -CONT -1", paused=True, pending=[signal.SIGTERM])
    assert ended.terminated == signal.SIGTERM
    killed = run_line(layout, program, "kill -TERM -1 && kill -CONT -1", paused=True)
    assert killed.status == 0 and killed.terminated == signal.SIGTERM


# A shell command line as the container's command: the shell is PID 1 and the program its child,
# unless the shell execs the program, as bash and busybox sh do with the last command and mksh with
# a lone one; dash never does.
@pytest.mark.parametrize("shell, text, pid_1", [
    ("dash", "sleep 30", False), ("dash", "echo hi; sleep 30", False), ("dash", "exec sleep 30", True),
    ("busybox", "sleep 30", True), ("busybox", "echo hi; sleep 30", True), ("busybox", "sleep 30; echo done", False),
    ("mksh", "sleep 30", True), ("mksh", "echo hi; sleep 30", False),
    ("dash", "sleep 30 | cat", False), ("dash", "echo only", False),
])
def test_a_shell_command_line_leaves_the_program_where_the_real_shell_puts_it(shell, text, pid_1):
    image, _ = SHELLS[shell]
    layout = PodLayout(pod(image, command=["/bin/sh", "-c", text]))
    outcome = run_line(layout, "sh", "kill -STOP -1")
    assert (outcome.program_pid == 1, outcome.stopped) == (pid_1, not pid_1), outcome.as_dict()
    ended = run_line(layout, "sh", "kill -TERM -1")
    assert ended.terminated == (None if pid_1 else signal.SIGTERM), ended.as_dict()


def test_the_image_kinds_and_the_lines_that_run():
    assert [image_shell(i) for i in ("debian:12", "ubuntu:22.04", "python:3.12", "busybox", "docker.io/library/"
                                     "alpine:3.19", "quarvel/mksh:1", "registry/x/busybox-tools:1",
                                     "python:3.12-alpine", "/registry:5000/team/app", "")] == \
        ["dash", "dash", "dash", "busybox", "busybox", "mksh", "busybox", "busybox", "dash", "dash"]
    assert standin_line("echo a; X=1; sleep 5; echo b") == ':; :; sleep 300; echo "quarvel-standin-exit $?"'
    assert standin_line("exec python3 app.py") == "exec sleep 300"
    assert standin_line("a && b") == 'sleep 300; echo "quarvel-standin-exit $?"'
    assert standin_line("exit 3; sleep 1") is None and standin_line("a | b") is None
    # The traps of the line are run as they are when they are harmless; the shape of an and-list
    # is kept.
    assert standin_line("trap 'exit $?' TERM\ncd / && prog", "stand-in") == "trap 'exit $?' TERM; : && stand-in"
    assert standin_line("trap 'rm -rf /' TERM; X=1 || prog") == ":; : || sleep 300"
    # the plugin's trap line of a stop is run as it is
    text = plugin_container_command("cd / && prog")[2]
    traps, rest = split_plugin_traps(text)
    assert rest == "cd / && prog" and split_plugin_traps("trap 'exit $?' TERM\nx") == ("trap 'exit $?' TERM", "x")
    assert split_plugin_traps("trap 'exit $?' TERM; x") == (None, "trap 'exit $?' TERM; x")
    assert standin_line(text, "stand-in") == traps + "; : && stand-in"
    # and kept before the program of a line whose shape is not read, both its traps and the PATH
    command = plugin_posted_command("a | b")
    layout = PodLayout(pod("debian:12", command=command[:1], args=command[1:]))
    assert layout.line.startswith(traps + "; sleep "), layout.line
    for line in ("kill -s STOP -1", "kill -STOP -1 || kill -CONT -1", "kill -s TERM -- -1 2>/dev/null; echo ok"):
        assert is_safe_line(line)
    for line in ("rm -rf /", "kill -STOP $(pidof x)", "kill -STOP -1 > /tmp/x", "kill `x`", "kill -1; reboot"):
        assert not is_safe_line(line)
    with pytest.raises(ValueError):
        run_line(PodLayout(pod("debian")), "sh", "kill -1 & rm -rf /tmp/x")


def test_a_run_past_its_bound_is_an_error_not_an_outcome():
    with pytest.raises(StandInError, match="did not come in time"):
        run_line(PodLayout(pod("debian:12", share=True)), "sh", "kill -STOP -1", timeout=0.0)


# -- a stop: the plugin's own container command and stop line ---------------------------------
# The golden Job of a shell job whose command text is FIXTURE_TEXT, as the plugin builds it (the
# C++ round-trip tests check it against the plugin's output).
FIXTURE = os.path.join(ROOT, "tests", "cpp", "vorlent", "impls", "kubernetes", "fixtures", "shell.job.json")
FIXTURE_TEXT = "echo a b c"


def plugin_posted_command(text):
    """The container's command and args that the plugin posts for a shell job whose command text
    is `text` (one without "$", which is posted as it stands)."""
    assert "$" not in text, text
    with open(FIXTURE) as f:
        container = json.load(f)["spec"]["template"]["spec"]["containers"][0]
    words = container["command"] + container["args"]
    assert words[:2] == ["/bin/sh", "-c"] and len(words) == 3 and words[2].endswith(FIXTURE_TEXT), words
    return words[:2] + [words[2][:-len(FIXTURE_TEXT)] + text]


def plugin_container_command(text):
    """The container's command and args as the kubelet runs them (expanded) for a shell job whose
    command text is `text`."""
    with open(FIXTURE) as f:
        container = expanded_container(json.load(f)["spec"]["template"]["spec"]["containers"][0])
    words = container["command"] + container["args"]
    assert words[:2] == ["/bin/sh", "-c"] and len(words) == 3 and words[2].endswith(FIXTURE_TEXT), words
    return words[:2] + [words[2][:-len(FIXTURE_TEXT)] + text]


def plugin_pre_stop_command():
    """The preStop exec command of a shell job's container, as the plugin posts it."""
    with open(FIXTURE) as f:
        container = json.load(f)["spec"]["template"]["spec"]["containers"][0]
    return container["lifecycle"]["preStop"]["exec"]["command"]


def plugin_control_line(name):
    """A control's kill line as the plugin sends it."""
    with open(os.path.join(ROOT, "src", "cpp", "vorlent", "impls", "kubernetes", "KubernetesObjectHelpers.cpp")) as f:
        match = re.search(r'const char\* const %s = "([^"]*)";' % name, f.read())
    assert match, name
    return match.group(1)


LINES = ("prog", "cd / && prog")


@pytest.mark.parametrize("image", ["debian:12", "busybox:1.36", "quarvel/mksh:1"])
@pytest.mark.parametrize("text", LINES)
def test_the_stand_ins_of_a_stopped_program_end_the_container_as_its_shell_does(image, text):
    # The pod model of both stand-in clusters, for each kind of image's /bin/sh: the container's
    # exit code is its own process's. A program that handles SIGTERM and ends with 7 ends the
    # container with 7 (its shell waits for it); one that does not, with 143.
    command = plugin_posted_command(text)
    for term_exit, exit_code, ended in ((7, 7, None), (None, 143, signal.SIGTERM)):
        layout = PodLayout(pod(image, command=command[:1], args=command[1:], share=True), term_exit)
        outcome = run_line(layout, "sh", plugin_control_line("kTerminateLine"))
        # As a runtime reports it: 128 + the signal that ended the container's process.
        code = outcome.container_exit if outcome.container_signal is None else 128 + outcome.container_signal
        assert code == exit_code, outcome.as_dict()
        assert (outcome.exit_status, outcome.terminated) == (term_exit, ended), outcome.as_dict()


PROGRAM = """#!/usr/bin/python3 -S
import os, signal, sys, time
marks, handles, seconds = sys.argv[1], sys.argv[2] == "handles", float(sys.argv[3])
status = int(sys.argv[4]) if len(sys.argv) > 4 else 7
def shut_down(*_):
    time.sleep(1.5)
    open(os.path.join(marks, "cleaned"), "w").close()
    os._exit(status)
if handles:
    signal.signal(signal.SIGTERM, shut_down)
open(os.path.join(marks, "started"), "w").close()
time.sleep(seconds)
os._exit(3)
"""


def write_program(folder):
    """The program above as an executable file in the folder."""
    program = folder / "prog"
    program.write_text(PROGRAM)
    program.chmod(0o755)
    return program


class RealPod:
    """A pod's container running its real command beside a pause stand-in, as PID 1 of a PID
    namespace whose /bin/sh is the shell's; control lines run in it through /bin/sh -c, entered
    from outside as a runtime's exec is."""

    def __init__(self, shell, argv, marks, timeout=10.0, ready=None, stdin=subprocess.DEVNULL, stdout=None):
        """`ready(pod)`: whether the container is where the test wants it (by default: the program
        has started); `stdin`, `stdout`: the container's, as for subprocess.Popen."""
        self.marks = marks
        setup = "" if shell == "dash" else "mount -n --bind %s /bin/sh && " % pidns.SHELL_BINARIES[shell][0]
        self.init = subprocess.Popen(["unshare", "--pid", "--mount-proc", "--kill-child", "/bin/dash", "-c",
                                      setup + "exec sleep " + pidns.PAUSE_SECONDS], env=pidns.ENV, cwd="/",
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.container = None
        deadline = time.monotonic() + timeout
        try:
            self.pid = pidns._wait_for(lambda: self._pause(), deadline, self.init, "the pause stand-in")
            # The runtime starts the container's process as the leader of a session (and process
            # group) of its own; nsenter's child leads none, so setsid makes it one without a fork.
            self.container = subprocess.Popen(self.enter(["setsid"] + list(argv)), env=pidns.ENV, cwd="/",
                                              stdin=stdin, stdout=stdout, start_new_session=True)
            ready = ready or (lambda pod: os.path.exists(os.path.join(marks, "started")))
            pidns._wait_for(lambda: ready(self), deadline, self.container, "the program")
        except BaseException:
            # nothing of the pod is left behind (its namespace ends with its first process)
            self.close()
            raise

    def processes(self):
        """[(cmdline, state letter)] of the container's processes (nsenter's descendants)."""
        found = []
        for pid in pidns._tree(self.container.pid)[1:]:
            cmd, stat = pidns._cmdline(pid), pidns._stat(pid)
            if cmd and stat:
                found.append(([w.decode() for w in cmd], stat[0]))
        return found

    def _pause(self):
        for pid in pidns._children(self.init.pid):
            if pidns._cmdline(pid) == [b"sleep", pidns.PAUSE_SECONDS.encode()]:
                return pid
        return None

    def enter(self, argv):
        return ["nsenter", "--target", str(self.pid), "--pid", "--mount", "--"] + list(argv)

    def control(self, line):
        # as a runtime's exec: a session of its own, not the container's
        done = subprocess.run(self.enter(["/bin/sh", "-c", line]), env=pidns.ENV, cwd="/", capture_output=True,
                              timeout=10, start_new_session=True)
        assert done.returncode == 0, done
        if line != plugin_control_line("kStopLine"):
            # nsenter stops itself when the container's process stops, and goes on (continuing it)
            # when continued.
            os.kill(self.container.pid, signal.SIGCONT)

    def program_stopped(self, stopped, timeout=5.0):
        """Waits until the program is stopped (or runs); False if it never is."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for pid in pidns._tree(self.pid) + pidns._tree(self.container.pid):
                cmd = pidns._cmdline(pid) or []
                if any(w.endswith(b"/prog") for w in cmd[:3]) and ((pidns._stat(pid) or "?")[0] in "Tt") == stopped:
                    return True
            time.sleep(0.005)
        return False

    def exit_code(self, timeout=10.0):
        """The container's exit code as a runtime reports it (128 + the signal that ended its own
        process), and whether the program had finished its shutdown when it ended."""
        code = self.container.wait(timeout=timeout)
        return (code if code >= 0 else 128 - code), os.path.exists(os.path.join(self.marks, "cleaned"))

    def close(self):
        for p in (self.container, self.init):
            if p is not None and p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        for f in (self.container.stdin, self.container.stdout) if self.container else ():
            if f is not None:
                f.close()


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("text", LINES + (None,))
def test_a_stop_lets_the_program_end_as_it_handles_sigterm(shell, text, tmp_path):
    # The plugin's own container command, with a program that handles SIGTERM in 1.5 s and ends
    # with 7, beside the pause process; the plugin's own controls. The program is suspended and
    # resumed, then stopped: the container ends when the program has shut down, with the program's
    # own status. A program that does not handle SIGTERM ends the container with 143. None: the
    # program is the container's own command (no shell).
    program = write_program(tmp_path)
    for handles, exit_code in (("handles", 7), ("ignores", 143)):
        marks = tmp_path / handles
        marks.mkdir()
        words = [str(program), str(marks), handles, "60"]
        argv = words if text is None else plugin_container_command(
            text.replace("prog", " ".join(shlex.quote(w) for w in words)))
        pod_ = RealPod(shell, argv, str(marks))
        try:
            if handles == "handles":
                pod_.control(plugin_control_line("kStopLine"))
                assert pod_.program_stopped(True)
                pod_.control(plugin_control_line("kContinueLine"))
                assert pod_.program_stopped(False)
            started = time.monotonic()
            pod_.control(plugin_control_line("kTerminateLine"))
            code, cleaned = pod_.exit_code()
            assert (code, cleaned) == (exit_code, handles == "handles"), (shell, text, handles)
            if handles == "handles":
                assert time.monotonic() - started >= 1.4
        finally:
            pod_.close()


@pytest.mark.parametrize("shell", SHELLS)
def test_the_program_ends_the_container_with_its_own_status_when_it_is_not_stopped(shell, tmp_path):
    # The trap line changes nothing for a program that ends by itself.
    program = write_program(tmp_path)
    for text in LINES:
        marks = tmp_path / str(LINES.index(text))
        marks.mkdir()
        words = [str(program), str(marks), "handles", "0.2"]
        pod_ = RealPod(shell, plugin_container_command(text.replace("prog", " ".join(map(shlex.quote, words)))),
                       str(marks))
        try:
            assert pod_.exit_code() == (3, False), (shell, text)
        finally:
            pod_.close()


@pytest.mark.parametrize("suspended", [False, True], ids=["running", "suspended"])
@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("text", LINES + (None,))
def test_a_graceful_deletion_of_the_pod_gives_the_program_sigterm(shell, text, suspended, tmp_path):
    # A pod deleted gracefully (an eviction, a drain, preemption, a node's shutdown): the kubelet
    # runs the container's preStop hook (a shell job's: the plugin's stop line), then asks the
    # runtime to stop the container, which sends SIGTERM to the container's own process alone (its
    # first process: the shell of a shell job), and SIGKILL once the grace period (30 s by
    # default) has passed. The program is to get SIGTERM and shut down, and the container to end
    # with its status, as a stop gives it: not to run on beside the pod that replaces it until
    # the SIGKILL. A program that is the container's own command has no hook: the SIGTERM is its.
    # A suspended job's processes are stopped: the hook continues them after the SIGTERM, which is
    # then the first thing the program meets, and it shuts down as a running one does. (A
    # suspended program that is the container's own command has no hook to continue it: the
    # grace period's SIGKILL ends it.)
    if suspended and text is None:
        pytest.skip("no hook")
    program = write_program(tmp_path)
    marks = tmp_path / "marks"
    marks.mkdir()
    words = [str(program), str(marks), "handles", "60"]
    argv = words if text is None else plugin_container_command(
        text.replace("prog", " ".join(shlex.quote(w) for w in words)))
    pod_ = RealPod(shell, argv, str(marks))
    try:
        # nsenter's child is the container's own process
        own = pidns._wait_for(lambda: (pidns._children(pod_.container.pid) or [None])[0],
                              time.monotonic() + 5, pod_.container, "the container's process")
        if suspended:
            pod_.control(plugin_control_line("kStopLine"))
            assert pod_.program_stopped(True)
        if text is not None:
            hook = subprocess.run(pod_.enter(plugin_pre_stop_command()), env=pidns.ENV, cwd="/",
                                  capture_output=True, timeout=10, start_new_session=True)
            assert hook.returncode == 0, hook
        os.kill(own, signal.SIGTERM)
        # nsenter stops with the container's process, and goes on when it is continued
        os.kill(pod_.container.pid, signal.SIGCONT)
        try:
            code, cleaned = pod_.exit_code(timeout=8)
        except subprocess.TimeoutExpired:
            pytest.fail("the program did not get the container's SIGTERM and runs on (%s, %r)" % (shell, text))
        assert (code, cleaned) == (7, True), (shell, text)
    finally:
        pod_.close()


# What a stop makes of a shell job, whatever its shell was doing when the SIGTERM came: waiting for
# a program (the trap waits too, and the job ends with the program's status), or running one of
# its own builtins (the trap runs at once, and the status before it tells nothing). A stopped job
# never ends with 0 (nor 1 or 2, which `read` cut short ends with) unless its program is the
# container's own process: a program that ends with any of them after the signal reads 143. A
# program under a shell of its own (a script, `sh -c`, a subshell), which has no trap and ends at
# once, finishes its shutdown before the container ends: the job's shell waits for every process
# of its session. `progN`: the program, ending with N on SIGTERM (7 by default); `./run.sh`: a
# bash script that runs `prog` and then echoes "next".
# (text, expected exit code, whether the program shut down first, processes to wait for)
STOP_TABLE = [
    ("prog", 7, True, ["prog"]),
    ("cd / && prog", 7, True, ["prog"]),
    ('while read line; do echo "got $line"; done', 143, False, []),
    # a lone `read` cut short ends 2 on mksh (1 on dash and busybox sh)
    ('read line; echo "got $line"', 143, False, []),
    ("sleep 30 & wait", 143, False, ["sleep"]),
    ("sleep 30; echo next", 143, False, ["sleep"]),
    ("sleep 30", 143, False, ["sleep"]),
    ("sleep 30 | cat", 143, False, ["sleep", "cat"]),
    # the shell's other children shut down before the container ends
    ("prog & wait", 143, True, ["prog"]),
    ("prog0", 143, True, ["prog"]),
    ("prog1; echo next", 143, True, ["prog"]),
    # the program that the line runs itself, in any shape, keeps its status
    ("( prog )", 7, True, ["prog"]),
    ("{ prog; echo next; }", 7, True, ["prog"]),
    ("f() { prog; echo next; }; f", 7, True, ["prog"]),
    ("eval prog", 7, True, ["prog"]),
    # mksh runs the trap after the whole `if`, whose status is 0 when its condition failed
    ("if prog; then echo next; fi", {"mksh": 143, "*": 7}, True, ["prog"]),
    ("x=$(prog)", 7, True, ["prog"]),
    ("sleep 30 <<EOF\nx\nEOF\necho next", 143, False, ["sleep"]),
    # the program under a shell of its own
    ("./run.sh", 143, True, ["prog"]),
    ("bash ./run.sh; echo next", 143, True, ["prog"]),
    ("sh -c 'prog; echo next'", 143, True, ["prog"]),
    ("( prog; echo next )", 143, True, ["prog"]),
    ("( prog; echo next ) | cat", 143, True, ["prog", "cat"]),
    ("{ ./run.sh; } && echo next", 143, True, ["prog"]),
    # the line's own IFS splits no status
    ("IFS=4; sleep 30; echo next", 143, False, ["sleep"]),
    ("IFS=4; prog", 7, True, ["prog"]),
    # errexit, which mksh acts on before a pending trap
    ("set -e; read x; echo next", 143, False, []),
    ("set -e; prog1; echo next", 143, True, ["prog"]),
    ("set -e; prog & read x; echo next", 143, True, ["prog"]),
    ("set -eu; prog & wait; echo next", 143, True, ["prog"]),
    # a line that turns off globbing
    ("set -f; ./run.sh", 143, True, ["prog"]),
    # a line that traces its commands (to the output here) sees none of the trap's wait
    ("exec 2>&1; set -x; ./run.sh", 143, True, ["prog"]),
    # a line that changes PATH so that `sleep` is not found
    ("PATH=/nowhere; ./run.sh", 143, True, ["prog"]),
    ("PATH=/nowhere; /bin/sh -c 'prog; echo next'", 143, True, ["prog"]),
    # a line's own functions and aliases named as the commands of the wait (its "got" would show)
    ('sleep() { echo "got $1"; command sleep "$1"; }; ./run.sh', 143, True, ["prog"]),
    ("read() { :; }; ./run.sh", 143, True, ["prog"]),
    ("wait() { echo got; }; ./run.sh", 143, True, ["prog"]),
    ('command() { echo got; }; sleep() { command sleep "$1"; }; ./run.sh', 143, True, ["prog"]),
    ("alias sleep='echo got' read='echo got' wait='echo got' command='echo got'\n./run.sh", 143, True, ["prog"]),
    ("alias set='echo got' trap='echo got' unset='echo got' exit='echo got' break='echo got' continue='echo got'\n"
     "./run.sh", 143, True, ["prog"]),
    # the null command, which no function can be named but an alias can, on all four shells
    ("alias :='echo got'\n./run.sh", 143, True, ["prog"]),
]


def program_line(text, program, marks):
    """The table's line with the program's command and the script in place."""
    words = " ".join(shlex.quote(w) for w in [str(program), str(marks), "handles", "60"])
    script = marks / "run.sh"
    script.write_text("#!/bin/bash\n%s\necho next\n" % words)
    script.chmod(0o755)
    line = re.sub(r"\bprog(\d*)\b", lambda m: words + (" " + m.group(1) if m.group(1) else ""), text)
    return line.replace("./run.sh", shlex.quote(str(script)))


def all_asleep(waits_for, marks):
    """A RealPod's ready(): the container's processes are all asleep (its shell in a builtin or
    waiting for its children), those of the line among them."""
    def ready(pod):
        processes = pod.processes()
        names = ["prog" if any(w.endswith("/prog") for w in cmd[:3]) else cmd[0].rsplit("/", 1)[-1]
                 for cmd, _ in processes]
        return bool(processes) and all(state == "S" for _, state in processes) and \
            all(name in names for name in waits_for) and \
            ("prog" not in waits_for or os.path.exists(str(marks / "started")))
    return ready


def stop_ends_after_the_shutdown(shell, line, marks, ready=None):
    """Stops the job of the plugin's own container command for `line` and checks that it ends
    stopped (143) with its program shut down, not before the 1.5 s shutdown could end."""
    pod_ = RealPod(shell, plugin_container_command(line), str(marks), ready=ready)
    try:
        started = time.monotonic()
        pod_.control(plugin_control_line("kTerminateLine"))
        assert pod_.exit_code() == (143, True), shell
        assert time.monotonic() - started >= 1.4
    finally:
        pod_.close()


def stop_job(shell, line, marks, waits_for):
    """Stops the job of the plugin's own container command for `line` once it is asleep, with
    its standard input open and nothing written: (exit code, whether the program shut down, the
    seconds from the stop to the container's end, its output)."""
    pod_ = RealPod(shell, plugin_container_command(line), str(marks), ready=all_asleep(waits_for, marks),
                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        started = time.monotonic()
        pod_.control(plugin_control_line("kTerminateLine"))
        code, shut_down = pod_.exit_code()
        seconds = time.monotonic() - started
        os.set_blocking(pod_.container.stdout.fileno(), False)
        return code, shut_down, seconds, (pod_.container.stdout.read() or b"").decode()
    finally:
        pod_.close()


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("text, exit_code, cleaned, waits_for", STOP_TABLE, ids=[row[0] for row in STOP_TABLE])
def test_a_stopped_shell_job_ends_as_stopped_whatever_its_shell_was_doing(shell, text, exit_code, cleaned,
                                                                           waits_for, tmp_path):
    line = program_line(text, write_program(tmp_path), tmp_path)
    code, shut_down, seconds, output = stop_job(shell, line, tmp_path, waits_for)
    if isinstance(exit_code, dict):
        exit_code = exit_code.get(shell, exit_code["*"])
    assert (code, shut_down) == (exit_code, cleaned), (shell, text, output)
    if cleaned:
        assert seconds >= 1.4
    assert "next" not in output and "got" not in output, output
    assert "quarvel_left" not in output, output


# Where a stop does not end a shell job as above. The program is the container's own process
# (`exec`): the job ends with the program's own status, 0 included. mksh ends with the status of
# an EXIT trap of the line's own. A TERM trap of the line's own takes the place of the plugin's:
# the line goes on as the user's trap leaves it. (text, {shell: exit code, others: "*"}, whether
# the program shut down first, expected output)
EXCEPTIONS = [
    ("exec prog0", {"*": 0}, True, ""),
    ("trap 'echo bye' EXIT; prog0", {"mksh": 0, "*": 143}, True, "bye\n"),
    ("trap 'echo caught' TERM; sleep 30; echo next", {"*": 0}, False, "caught\nnext\n"),
]


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("text, exit_codes, cleaned, expected", EXCEPTIONS, ids=[row[0] for row in EXCEPTIONS])
def test_where_a_stop_ends_a_shell_job_otherwise(shell, text, exit_codes, cleaned, expected, tmp_path):
    line = program_line(text, write_program(tmp_path), tmp_path)
    code, shut_down, _, output = stop_job(shell, line, tmp_path, ["prog"] if "prog" in text else ["sleep"])
    assert (code, shut_down, output) == (exit_codes.get(shell, exit_codes["*"]), cleaned, expected), (shell, text)


# The lines of jobs that are never stopped end as they would without the plugin's line before them.
NEVER_STOPPED = [
    ("true", 0), ("false", 1), ("sh -c 'exit 2'", 2), ("exit 3", 3), ("(exit 5)", 5), ("sh -c 'exit 42'; exit", 42),
    ("no-such-program-here", 127), ("sh -c 'kill -KILL $$'", 137), ("sh -c 'kill -SEGV $$'", 139),
    ("set -e; false; exit 4", 1), ("trap 'exit 9' EXIT; true", 9), ("echo a; (exit 5) | cat; exit 42", 42),
]


@pytest.mark.parametrize("shell", SHELLS)
def test_a_job_never_stopped_ends_with_its_own_status(shell, tmp_path):
    for text, exit_code in NEVER_STOPPED:
        pod_ = RealPod(shell, plugin_container_command(text), str(tmp_path), ready=lambda pod: True,
                       stdout=subprocess.DEVNULL)
        try:
            assert pod_.exit_code()[0] == exit_code, (shell, text)
        finally:
            pod_.close()


def run_bare_and_wrapped(shell, text):
    """The line run alone and the plugin's container command for it, each by the shell as /bin/sh
    runs it, in a session of its own: [(status, stdout, stderr)] for both."""
    binary = pidns.SHELL_BINARIES[shell]
    outcomes = []
    for argv in (["/bin/sh", "-c", text], plugin_container_command(text)):
        # as "sh": bash in its POSIX mode, busybox's sh
        done = subprocess.run(["sh"] + argv[1:], executable=binary[0], env=pidns.ENV, cwd="/",
                              capture_output=True, timeout=10, start_new_session=True, stdin=subprocess.DEVNULL)
        outcomes.append((done.returncode, done.stdout, done.stderr))
    return outcomes


# The longest command text that the plugin takes (131,071 bytes less its trap line: the bound of
# the plugin's own check) runs on every shell; one byte more, and the kernel refuses the argument.
@pytest.mark.parametrize("shell", SHELLS)
def test_the_longest_command_text_runs_and_one_byte_more_cannot(shell):
    trap = plugin_container_command("")[2]
    longest = 131071 - len(trap.encode())
    text = "echo done #"
    text += "x" * (longest - len(text))
    bare, wrapped = run_bare_and_wrapped(shell, text)
    assert wrapped == bare == (0, b"done\n", b""), shell
    with pytest.raises(OSError) as raised:
        run_bare_and_wrapped(shell, text + "x")
    assert raised.value.errno == errno.E2BIG


# Lines of jobs that are never stopped, traced (`set -x`, `set -v`) or not, whose messages name
# their line: the plugin's traps write nothing and change nothing of the status.
TRACED_LINES = [
    "set -x; echo a; false",
    "set -x; (exit 3)",
    "set -x; sh -c 'echo b >&2; exit 42'",
    "set -xe; true; false; echo never",
    "set -x; no-such-program-here",
    "set -u; echo $no_such_variable",
    "echo $LINENO; no-such-program-here\necho $LINENO",
    "set -v\necho a\n(exit 5)",
    "set -xv; f() { echo in; }; f\nexit 2",
    "set -x; trap 'echo bye' EXIT; true",
    "set -x; x=$(echo a); echo \"$x\"; exit 0",
]


@pytest.mark.parametrize("shell", SHELLS)
def test_a_traced_job_never_stopped_writes_what_its_line_alone_writes(shell):
    for text in TRACED_LINES:
        bare, wrapped = run_bare_and_wrapped(shell, text)
        if shell == "bash" and re.match(r"set -[a-z]*v", text) and "trap" not in text:
            # bash writes the EXIT trap's text (a blank) as it reads it under `set -v`
            bare = bare[:2] + (bare[2] + b" \n",)
        assert wrapped == bare, (shell, text)


# A line whose last command a signal ends (an out-of-memory kill, a crash), never stopped: the
# status is the line alone's (as the runtime reports a process that a signal ended: 128 + the
# signal), and so is the output but on busybox sh, which runs that command in its own place alone
# and, under the traps, waits for it and writes the signal's name (as the README says).
SIGNALLED = [("sh -c 'kill -KILL $$'", b"Killed\n"), ("sh -c 'kill -SEGV $$'", b"Segmentation fault\n"),
             ("sh -c 'kill -ABRT $$'", b"Aborted\n")]


@pytest.mark.parametrize("shell", SHELLS)
def test_a_last_command_ended_by_a_signal_writes_what_the_line_alone_writes_but_on_busybox(shell):
    for text, name in SIGNALLED:
        bare, wrapped = run_bare_and_wrapped(shell, text)
        code = bare[0] if bare[0] >= 0 else 128 - bare[0]
        assert wrapped[0] == code, (shell, text, bare, wrapped)
        if shell == "busybox":
            assert (bare[1:], wrapped[1:]) == ((b"", b""), (b"", name)), (text, bare, wrapped)
        else:
            assert wrapped[1:] == bare[1:], (shell, text, bare, wrapped)


# The container's process as the runtime starts it, under a parent that measures it: the shell, in
# a session of its own, and, once it has ended, the CPU it took (its own and its reaped
# children's: the trap's `sleep`s) since the first SIGTERM came, and the seconds since then, to
# the file named first.
MEASURED = """import os, signal, sys, time
out, argv, term = sys.argv[1], sys.argv[2:], []
signal.signal(signal.SIGTERM, lambda *_: term.append(time.monotonic()))
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.setsid()
    os.execv(argv[0], argv)
while True:
    try:
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        break
    except InterruptedError:
        pass
ended = time.monotonic()
with open("/proc/%d/stat" % pid) as f:
    fields = f.read().rsplit(")", 1)[1].split()
own = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
_, status, usage = os.wait4(pid, 0)
with open(out + ".tmp", "w") as f:
    f.write("%f %f %f" % (usage.ru_utime + usage.ru_stime, own, ended - term[0] if term else -1))
os.rename(out + ".tmp", out)
sys.exit(os.waitstatus_to_exitcode(status) % 256)
"""

# A program of many processes: it starts them (each blocks until the program ends them), and on
# SIGTERM shuts down for some seconds, then ends them, reaps them and ends with 7.
MANY = """import os, signal, sys, time
marks, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
r, w = os.pipe()
children = []
for _ in range(count):
    pid = os.fork()
    if pid == 0:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        os.close(w)
        os.read(r, 1)
        os._exit(0)
    children.append(pid)
stopping = []
signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
open(os.path.join(marks, "started"), "w").close()
while not stopping:
    time.sleep(0.01)
time.sleep(seconds)
os.close(w)
for pid in children:
    os.waitpid(pid, 0)
open(os.path.join(marks, "cleaned"), "w").close()
os._exit(7)
"""

# What the wait does at each look, once it waits for one process: it reads that process's statm
# (one file opened by the shell) and, while the process lives, runs `sleep 0.1` (one process
# forked). These counts do not depend on how busy the machine is, as its CPU figures do.
LOOKS = 20


def job_shell(pod_):
    """The pid (outside the pod) of the container's shell: the plugin's command line."""
    for pid in pidns._tree(pod_.container.pid):
        cmd = pidns._cmdline(pid) or []
        if cmd[:2] == [b"/bin/sh", b"-c"] and len(cmd) > 2 and cmd[2].startswith(b"trap "):
            return pid
    return None


def shell_cpu(pid):
    """The shell's own CPU seconds and those of its reaped children, from its stat."""
    text = pidns._read("/proc/%d/stat" % pid) or ""
    fields = text[text.rindex(")") + 2:].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks, (int(fields[13]) + int(fields[14])) / ticks


SYSCALL = re.compile(r"^(\d+) +(\w+)\(")
SLEEPS = ("nanosleep", "clock_nanosleep", "clock_nanosleep_time64")
FORKS = ("fork", "vfork", "clone", "clone3")
OPENS = ("open", "openat", "openat2")


def calls_in(trace):
    """[(pid, system call)] of an strace -f trace, in its order."""
    matches = (SYSCALL.match(line) for line in trace.splitlines())
    return [(int(m.group(1)), m.group(2)) for m in matches if m]


def count_looks(trace, shell):
    """(looks, processes forked, files the shell opened) from the first `sleep` of the trace to the
    last: the work of whole looks only, wherever the trace began and ended (no look at all in a
    trace of fewer than two `sleep`s)."""
    calls = calls_in(trace)
    sleeps = [i for i, (_, name) in enumerate(calls) if name in SLEEPS]
    window = calls[sleeps[0] + 1:sleeps[-1] + 1] if len(sleeps) >= 2 else []
    forks = sum(1 for _, name in window if name in FORKS)
    opens = sum(1 for pid, name in window if pid == shell and name in OPENS)
    return max(0, len(sleeps) - 1), forks, opens


def one_file_and_one_sleep_a_look(looks, forks, opens):
    """Whether the traced looks each opened one file and forked one `sleep`. One more of either is
    let through (where the trace began or ended), so it takes two looks at least for a second fork
    or file at each look to show."""
    return looks >= 2 and looks <= forks <= looks + 1 and looks <= opens <= looks + 1


def in_a_look(shell_pid):
    """Whether the job's shell runs a look's `sleep 0.1` (and not a `sleep` of its line's own)."""
    for child in pidns._children(shell_pid):
        cmd = pidns._cmdline(child) or []
        if cmd[1:] == [b"0.1"] and cmd[0].endswith(b"sleep"):
            return True
    return False


def trace_the_looks(shell, out, deadline):
    """Traces the shell and what it starts (strace, from outside the pod) for LOOKS of its looks,
    or until the deadline, and gives the trace."""
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=%s" % ",".join(SLEEPS + FORKS + OPENS),
                               "-o", str(out), "-p", str(shell)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        while time.monotonic() < deadline and tracer.poll() is None:
            if out.exists() and sum(1 for _, name in calls_in(out.read_text()) if name in SLEEPS) > LOOKS:
                break
            time.sleep(0.02)
        # strace that could not attach (no ptrace here) has ended by itself
        assert tracer.poll() is None, tracer.stderr.read().decode(errors="replace")
    finally:
        if tracer.poll() is None:
            tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
        tracer.stderr.close()
    return out.read_text()


def measure_the_wait(shell, marks, capsys, command=None):
    """Stops a job of 100 processes whose program shuts down for 6 s; once the job's shell waits
    for one of them, traces LOOKS of its looks. Gives (looks, processes forked, files the shell
    opened) and (the container's exit code, whether the program shut down, the seconds from the
    stop to the shell's end), and prints the CPU that the shell took, with its children, after the
    trace."""
    marks.mkdir()
    many = marks / "many.py"
    many.write_text(MANY)
    measured = marks / "measured"
    inner = "/usr/bin/python3 -S %s %s 100 6 & exec sleep 600" % (shlex.quote(str(many)), shlex.quote(str(marks)))
    argv = ["/usr/bin/python3", "-S", "-c", MEASURED, str(measured)] + (command or plugin_container_command)(
        "sh -c %s" % shlex.quote(inner))
    pod_ = RealPod(shell, argv, str(marks), timeout=60.0)
    try:
        shell_pid = job_shell(pod_)
        assert shell_pid, pod_.processes()
        # the shell waits for its line, which has become `sleep 600`: no look yet
        assert not in_a_look(shell_pid), pod_.processes()
        floor = TickFloor(shell)
        pod_.control(plugin_control_line("kTerminateLine"))
        # the wait has found a process of the session alive and waits for it
        deadline = time.monotonic() + 30
        while not in_a_look(shell_pid):
            assert time.monotonic() < deadline, pod_.processes()
            time.sleep(0.002)
        trace = trace_the_looks(shell_pid, marks / "trace", time.monotonic() + 4)
        traced_until = time.monotonic()
        own_then, children_then = shell_cpu(shell_pid)
        code, cleaned = pod_.exit_code(timeout=30)
        ended = time.monotonic()
        cpu, own, seconds = (float(x) for x in measured.read_text().split())
        floor_own, floor_sleeps = floor.shares()
        looks, forks, opens = count_looks(trace, shell_pid)
        after = ended - traced_until
        with capsys.disabled():
            # printed whether it passes or not (CI's log keeps the figures)
            print("\n%s: %d looks traced: %d processes forked, %d files opened by the shell; after the trace, "
                  "%.2f s to the end: the shell took %.1f%% of one CPU with its children (its own %.1f%%); "
                  "`sleep 0.1` over and over meanwhile: %.1f%% (the shell's own %.1f%%); the whole stop: "
                  "%.1f%% with children in %.2f s"
                  % (shell, looks, forks, opens, after, 100 * ((cpu - own_then - children_then) / after),
                     100 * (own - own_then) / after, 100 * (floor_own + floor_sleeps), 100 * floor_own,
                     100 * cpu / seconds, seconds))
        return (looks, forks, opens), (code, cleaned, seconds)
    finally:
        pod_.close()


class TickFloor:
    """The share of one CPU that the shell takes, meanwhile, to do nothing but run `sleep 0.1` over
    and over: the floor of a wait that looks ten times a second with what every image with a shell
    has (each look forks and runs `sleep`), on this machine under its load of the moment."""

    def __init__(self, shell):
        script = "i=0; while [ $i -lt 60 ]; do sleep 0.1; i=$((i+1)); done; times"
        self.started = time.monotonic()
        self.process = subprocess.Popen(["sh", "-c", script], executable=pidns.SHELL_BINARIES[shell][0],
                                        env=pidns.ENV, stdout=subprocess.PIPE, text=True)

    def shares(self):
        """(the share of the shell's own CPU, that of its `sleep`s')."""
        out, _ = self.process.communicate(timeout=30)
        seconds = time.monotonic() - self.started
        # `times`: the shell's own user and system times, then its children's
        times = [60 * float(m or 0) + float(s) for m, s in re.findall(r"(?:(\d+)m)?([\d.]+)s", out)]
        assert len(times) == 4, out
        return (times[0] + times[1]) / seconds, (times[2] + times[3]) / seconds


@pytest.mark.skipif(not shutil.which("strace"), reason="needs strace (tools/setup.sh)")
@pytest.mark.parametrize("shell", SHELLS)
def test_the_wait_of_a_stopped_job_costs_one_file_and_one_sleep_a_look_beside_many_processes(shell, tmp_path,
                                                                                              capsys):
    # 100 processes of the job's session sleep while its program shuts down for 6 s; the program
    # is orphaned (its shell ended at once), so the job's shell finds it through /proc and then
    # looks at it alone ten times a second. Each look opens one file and forks one `sleep`, however
    # busy the machine: a wait that read every process's stat at each look would open 100, one
    # that read the statm through `$(cat ...)` would fork two processes a look. (No fewer either:
    # a trace that saw less than that saw nothing of the wait.)
    (looks, forks, opens), (code, cleaned, seconds) = measure_the_wait(shell, tmp_path / "wait", capsys)
    assert one_file_and_one_sleep_a_look(looks, forks, opens), (looks, forks, opens)
    # and the wait ended soon after the program's shutdown
    assert (code, cleaned) == (143, True)
    assert 6.0 <= seconds < 20


def traced_look(child, shell_opens=1, forks=1, sleeps=True, split=False, shell=40):
    """strace -f lines of one look of the shell: the files it opens, the processes it forks (each
    opening files of its own), the `sleep` of the last one."""
    lines = ['%d openat(AT_FDCWD, "/proc/%d/stat%s", O_RDONLY) = 3' % (shell, 60 + i, "" if shell_opens > 1 else "m")
             for i in range(shell_opens)]
    for pid in range(child, child + forks):
        if split:
            lines += ["%d clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD <unfinished ...>" % shell,
                      '%d openat(AT_FDCWD, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3' % pid,
                      "%d <... clone resumed>, child_tidptr=0x7f0d1c4f3a10) = %d" % (shell, pid)]
        else:
            lines += ["%d vfork()                           = %d" % (shell, pid),
                      '%d openat(AT_FDCWD, "/etc/ld.so.cache", O_RDONLY|O_CLOEXEC) = 3' % pid]
    if sleeps:
        lines.append("%d clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=100000000},  <unfinished ...>"
                     % (child + forks - 1))
        lines.append("%d <... clock_nanosleep resumed>0x7ffc4fbc3980) = 0" % (child + forks - 1))
    lines.append("%d --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=%d} ---" % (shell, child))
    return lines


TRACES = [
    # (what the trace saw, its looks, whether the wait is held to one file and one sleep a look)
    ("whole looks", [traced_look(100 + 10 * i) for i in range(4)], True),
    ("looks whose fork strace shows in two parts", [traced_look(100 + 10 * i, split=True) for i in range(4)], True),
    ("a trace begun within a look's sleep and cut before the next one's",
     [["95 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=100000000}, 0x7ffc4fbc3980) = 0"]]
     + [traced_look(100 + 10 * i) for i in range(3)] + [traced_look(200, sleeps=False)], True),
    ("the statm read through a command substitution", [traced_look(100 + 10 * i, shell_opens=0, forks=2)
                                                        for i in range(4)], False),
    ("every process's stat read at each look", [traced_look(100 + 10 * i, shell_opens=100) for i in range(4)],
     False),
    ("one whole look that forks twice", [traced_look(100), traced_look(110, forks=2)], False),
    ("no sleep traced", [traced_look(100, sleeps=False)], False),
]


@pytest.mark.parametrize("looks, held", [case[1:] for case in TRACES], ids=[case[0] for case in TRACES])
def test_the_trace_of_a_wait_holds_it_to_one_file_and_one_sleep_a_look(looks, held):
    trace = "\n".join(line for look in looks for line in look) + "\n"
    assert one_file_and_one_sleep_a_look(*count_looks(trace, 40)) == held, count_looks(trace, 40)


# A program whose first thread ends (pthread_exit) while another one runs its shutdown on SIGTERM:
# /proc shows it in state Z, as a zombie, but it has threads.
THREADED = r"""
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
static volatile sig_atomic_t stopping;
static const char *marks;
static void on_term(int s) { (void)s; stopping = 1; }
static void mark(const char *name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", marks, name);
    close(open(path, O_WRONLY | O_CREAT, 0644));
}
static void *run(void *arg) {
    (void)arg;
    while (!stopping) usleep(10000);
    usleep(1500000);
    mark("cleaned");
    exit(7);
}
int main(int argc, char **argv) {
    pthread_t t;
    (void)argc;
    marks = argv[1];
    signal(SIGTERM, on_term);
    pthread_create(&t, 0, run, 0);
    mark("started");
    pthread_exit(0);
}
"""


@pytest.mark.parametrize("shell", SHELLS)
def test_a_program_whose_first_thread_ended_is_waited_for(shell, tmp_path):
    compiler = shutil.which("cc")
    if not compiler:
        pytest.skip("no C compiler")
    source = tmp_path / "threaded.c"
    source.write_text(THREADED)
    program = tmp_path / "threaded"
    subprocess.run([compiler, "-pthread", "-o", str(program), str(source)], check=True, timeout=60)
    # the program under a shell of its own, which ends at once: it is no child of the job's shell
    line = "sh -c '%s %s; echo next'" % (program, tmp_path)
    stop_ends_after_the_shutdown(shell, line, tmp_path, ready=lambda pod: os.path.exists(str(tmp_path / "started")))


# A stop ends the reader of a pipe at once (the stop's SIGTERM reaches every process of the pod):
# what the program writes while it shuts down is lost, unless the reader ignores SIGTERM.
PIPED = "sh -c 'trap \"sleep 1; echo shut down; exit 7\" TERM; sleep 60 & wait' | %s"


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("reader, output", [("cat", ""), ("(trap '' TERM; exec cat)", "shut down\n")],
                         ids=["reader", "reader-ignoring-sigterm"])
def test_what_a_program_writes_to_a_pipe_while_it_shuts_down(shell, reader, output, tmp_path):
    code, _, seconds, written = stop_job(shell, PIPED % reader, tmp_path, ["cat", "sleep"])
    assert (code, written) == (143, output), shell
    assert seconds >= 0.9


# What a stopped job's output holds of the traps under a line's own `set -x` or `set -v` (its
# standard error on its output), beside the line's own trace of the program: nothing but what the
# README names.
TRAP_TRACES = {("mksh", "-x"): "+ 2>/dev/null \n+ set +eufvx 7\n"}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("option", ["-x", "-v"])
def test_a_stop_traces_nothing_of_the_traps(shell, option, tmp_path):
    line = program_line("exec 2>&1; set %s; prog" % option, write_program(tmp_path), tmp_path)
    code, shut_down, _, output = stop_job(shell, line, tmp_path, ["prog"])
    assert (code, shut_down) == (7, True)
    rest = "".join(l for l in output.splitlines(True) if str(tmp_path) not in l)
    if (shell, option) == ("bash", "-v"):
        action = plugin_container_command("")[2].split("'")[1]
        expected = action + "\n"
    else:
        expected = TRAP_TRACES.get((shell, option), "")
    assert rest == expected, (shell, option, output)


# A program whose shutdown starts a process under the number of one that the job's shell has
# already looked at and seen end (numbers come round again once the pod has used pid_max of them;
# here the namespace's next number is set, as checkpoint/restore does): its child of the start,
# with a number that comes before the program's own in /proc's order, ends on SIGTERM; once the
# job's shell waits for the program alone, the program starts its shutdown's process under that
# number and ends.
REUSED = r"""import os, signal, sys, time
marks = sys.argv[1]
def fork_as(pid):
    while True:
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        child = os.fork()
        if child == 0 and os.getpid() != pid:
            os._exit(0)
        if child in (0, pid):
            return child
        os.waitpid(child, 0)
        time.sleep(0.01)
def sleeps(shell):
    found = set()
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read().split(b"\0")[0]
        except (OSError, ValueError, IndexError):
            continue
        if name.isdigit() and ppid == shell and cmd.rsplit(b"/", 1)[-1] == b"sleep":
            found.add(name)
    return found
early = 10 ** len(str(os.getpid()))
assert str(early) < str(os.getpid())
if fork_as(early) == 0:
    time.sleep(600)
    os._exit(0)
stopping = []
signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
open(os.path.join(marks, "started"), "w").close()
while not stopping:
    time.sleep(0.005)
while True:
    with open("/proc/%d/stat" % early) as f:
        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
            break
    time.sleep(0.005)
# two turns of the shell's wait begun after the child ended: it has dropped the child
before, later = sleeps(os.getsid(0)), set()
while len(later) < 2:
    later |= sleeps(os.getsid(0)) - before
    time.sleep(0.005)
os.waitpid(early, 0)
if fork_as(early) == 0:
    time.sleep(1.5)
    open(os.path.join(marks, "cleaned"), "w").close()
    os._exit(0)
os._exit(7)
"""


@pytest.mark.parametrize("shell", SHELLS)
def test_a_process_of_the_shutdown_under_a_number_seen_before_is_waited_for(shell, tmp_path):
    program = tmp_path / "reused.py"
    program.write_text(REUSED)
    # under a shell of its own that ends at once (mksh's waits for its child): no child of the job's
    line = "sh -c '/usr/bin/python3 -S %s %s & exec sleep 600'" % (program, tmp_path)
    stop_ends_after_the_shutdown(shell, line, tmp_path)
