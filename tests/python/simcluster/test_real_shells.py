"""Kill lines run by the real shells of Debian's packages (dash, bash, busybox sh, mksh), each in a
PID namespace of its own beside stand-ins of a pod's processes, as both stand-in clusters run an
exec's shell line: what the shell answers and what the kernel did to the program."""

import os
import shutil
import signal

import pytest

from simcluster.pidns import PodLayout, StandInError, image_shell, is_safe_line, run_line, standin_line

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
    assert standin_line("a && b") is None and standin_line("exit 3; sleep 1") is None
    for line in ("kill -s STOP -1", "kill -STOP -1 || kill -CONT -1", "kill -s TERM -- -1 2>/dev/null; echo ok"):
        assert is_safe_line(line)
    for line in ("rm -rf /", "kill -STOP $(pidof x)", "kill -STOP -1 > /tmp/x", "kill `x`", "kill -1; reboot"):
        assert not is_safe_line(line)
    with pytest.raises(ValueError):
        run_line(PodLayout(pod("debian")), "sh", "kill -1 & rm -rf /tmp/x")


def test_a_run_past_its_bound_is_an_error_not_an_outcome():
    with pytest.raises(StandInError, match="did not come in time"):
        run_line(PodLayout(pod("debian:12", share=True)), "sh", "kill -STOP -1", timeout=0.0)
