"""A pod's processes in a PID namespace of their own, where an exec's shell line runs through the
real shell of the image's kind: one model for the simulated cluster and the real cluster's node
agent.

A pod's container is laid out as a container runtime lays it out, with `sleep` as the stand-in
for each program (a small Python program in its place when the program handles SIGTERM, ending
at once with its own status):

- a program given as the container's command (or the image's entry point) is PID 1;
- a shell command line (`sh -c TEXT`) runs in the image's real shell as PID 1, with the stand-in
  of its first program where the shell puts it: its child, or PID 1 itself when the shell
  execs it (dash never does; bash and busybox sh exec the last command, mksh a lone one);
- with `shareProcessNamespace` PID 1 is the pause container's process and the container's
  process is another one, entered from outside as a runtime starts it.

An exec enters the namespace from outside (`nsenter`, as a runtime's exec does), so `kill -1`
reaches every process of the pod but PID 1 and the shell itself, and the kernel ignores a SIGSTOP
or an unhandled SIGTERM sent to PID 1 from inside. After the line the stand-ins' states are read
from /proc: stopped, continued, terminated by a signal, or holding pending signals; and whether
the container's own process (the shell of its command line, or the program) ended, and how: the
container's exit code is its status, whatever the program's was.

This needs root (PID and mount namespaces); a line is never run outside a namespace of its own.
"""

import os
import re
import shlex
import signal
import subprocess
import time

from . import expansion

SHELL_BINARIES = {"dash": ["/bin/dash"], "bash": ["/bin/bash"], "busybox": ["/bin/busybox", "sh"],
                  "mksh": ["/bin/mksh"]}

# The stand-ins: `sleep PROGRAM_SECONDS` for the container's program, `sleep PAUSE_SECONDS` for the
# pause container's process. Each run ends them (its namespace goes with its first process); were
# this process killed during a run, they would go by themselves within minutes.
PROGRAM_SECONDS = "300"
PAUSE_SECONDS = "301"
REPORT = "quarvel-standin-exit"

# The stand-in of a program that handles SIGTERM: it ends at once with the status given as its
# second argument (how long it would take to shut down is the pod model's to say).
_TERM_HANDLER = ("import os, signal, sys, time\n"
                 "signal.signal(signal.SIGTERM, lambda *a: os._exit(int(sys.argv[2])))\n"
                 "time.sleep(int(sys.argv[1]))\n")


def program_argv(term_exit=None):
    """The argv of the program's stand-in: `sleep`, or one that ends with term_exit on SIGTERM."""
    if term_exit is None:
        return ["sleep", PROGRAM_SECONDS]
    return ["/usr/bin/python3", "-S", "-c", _TERM_HANDLER, PROGRAM_SECONDS, str(int(term_exit))]

# Builtins that a container's command line may run before its program (they start no process).
_BUILTINS = {":", "echo", "printf", "true", "false", "set", "export", "unset", "cd", "umask", "test", "["}
_ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")
# A trap that a container's command line sets is run as it is when its action is one of these
# (it decides how the shell meets a signal); any other trap is not run.
_TRAP_ACTION = re.compile(r"^(?:exit(?: \$\?| \"\$\?\"| [0-9]{1,3})?|:|-| |)$")
# A stop's trap of the plugin's shell jobs is run too: it waits for the shell's children (the four
# latest versions', for every process of the shell's session) and ends the shell with a status.
_STOP_TRAP_ACTIONS = (
    '{ \\set +eufvx "$?"; \\trap "" TERM; \\unset -f command; quarvel_status=$1; IFS=" "; '
    'PATH=${quarvel_path-$PATH}; \\command wait; quarvel_in=; quarvel_seen=" "; quarvel_h=; '
    'quarvel_all=; while \\:; do case $quarvel_in in "") for quarvel_f in /proc/[0-9]*; '
    'do quarvel_p=${quarvel_f#/proc/}; case "$quarvel_seen$$ " in *" $quarvel_p "*) ;; '
    '*) quarvel_in="$quarvel_in$quarvel_p "; quarvel_seen="$quarvel_seen$quarvel_p ";; esac; done; '
    'case $quarvel_in$quarvel_all in "") quarvel_all=1; for quarvel_f in /proc/[0-9]*; '
    'do case ${quarvel_f#/proc/} in "$$") ;; *) quarvel_in="$quarvel_in${quarvel_f#/proc/} ";; esac; '
    'done;; esac; case $quarvel_in in "") \\break;; esac;; esac; quarvel_p=${quarvel_in%% *}; '
    'quarvel_l=; '
    'case $quarvel_p in "$quarvel_h") \\command read -r quarvel_l <"/proc/$quarvel_p/statm";; esac; '
    'case $quarvel_l in ""|"0 "*) quarvel_h=; quarvel_l=; '
    '\\command read -r quarvel_l <"/proc/$quarvel_p/stat"; \\set -- ${quarvel_l##*) }; '
    'case " $3 $4 " in *" $$ "*) case "$1 ${18}" in X*|"Z 1"|"Z 0") ;; *) quarvel_h=$quarvel_p; '
    'quarvel_all=;; esac;; esac;; esac; '
    'case $quarvel_h in "$quarvel_p") \\command sleep 0.1 || \\command sleep 1 || \\break; '
    '\\continue;; esac; quarvel_in=${quarvel_in#* }; done; '
    'case $quarvel_status in 0|1|2) quarvel_status=143;; esac; \\exit "$quarvel_status"; '
    '} 2>/dev/null',
    '{ \\set +eufvx "$?"; \\trap "" TERM; \\unset -f command; quarvel_status=$1; IFS=" "; '
    'PATH=${quarvel_path-$PATH}; \\command wait; quarvel_in=; quarvel_seen=" "; quarvel_h=; '
    'quarvel_all=; while :; do case $quarvel_in in "") for quarvel_f in /proc/[0-9]*; '
    'do quarvel_p=${quarvel_f#/proc/}; case "$quarvel_seen$$ " in *" $quarvel_p "*) ;; '
    '*) quarvel_in="$quarvel_in$quarvel_p "; quarvel_seen="$quarvel_seen$quarvel_p ";; esac; done; '
    'case $quarvel_in$quarvel_all in "") quarvel_all=1; for quarvel_f in /proc/[0-9]*; '
    'do case ${quarvel_f#/proc/} in "$$") ;; *) quarvel_in="$quarvel_in${quarvel_f#/proc/} ";; esac; '
    'done;; esac; case $quarvel_in in "") \\break;; esac;; esac; quarvel_p=${quarvel_in%% *}; '
    'quarvel_l=; '
    'case $quarvel_p in "$quarvel_h") \\command read -r quarvel_l <"/proc/$quarvel_p/statm";; esac; '
    'case $quarvel_l in ""|"0 "*) quarvel_h=; quarvel_l=; '
    '\\command read -r quarvel_l <"/proc/$quarvel_p/stat"; \\set -- ${quarvel_l##*) }; '
    'case " $3 $4 " in *" $$ "*) case "$1 ${18}" in X*|"Z 1"|"Z 0") ;; *) quarvel_h=$quarvel_p; '
    'quarvel_all=;; esac;; esac;; esac; '
    'case $quarvel_h in "$quarvel_p") \\command sleep 0.1 || \\command sleep 1 || \\break; '
    '\\continue;; esac; quarvel_in=${quarvel_in#* }; done; '
    'case $quarvel_status in 0|1|2) quarvel_status=143;; esac; \\exit "$quarvel_status"; '
    '} 2>/dev/null',
    '{ set +eufvx "$?"; trap "" TERM; quarvel_status=$1; IFS=" "; PATH=${quarvel_path-$PATH}; wait; '
    'quarvel_in=; quarvel_seen=" "; quarvel_h=; quarvel_all=; while :; '
    'do case $quarvel_in in "") for quarvel_f in /proc/[0-9]*; do quarvel_p=${quarvel_f#/proc/}; '
    'case "$quarvel_seen$$ " in *" $quarvel_p "*) ;; *) quarvel_in="$quarvel_in$quarvel_p "; '
    'quarvel_seen="$quarvel_seen$quarvel_p ";; esac; done; case $quarvel_in$quarvel_all in "") quarvel_all=1; '
    'for quarvel_f in /proc/[0-9]*; do case ${quarvel_f#/proc/} in "$$") ;; '
    '*) quarvel_in="$quarvel_in${quarvel_f#/proc/} ";; esac; done;; esac; case $quarvel_in in "") break;; esac;; '
    'esac; quarvel_p=${quarvel_in%% *}; quarvel_l=; '
    'case $quarvel_p in "$quarvel_h") read -r quarvel_l <"/proc/$quarvel_p/statm";; esac; '
    'case $quarvel_l in ""|"0 "*) quarvel_h=; quarvel_l=; '
    'read -r quarvel_l <"/proc/$quarvel_p/stat"; set -- ${quarvel_l##*) }; '
    'case " $3 $4 " in *" $$ "*) case "$1 ${18}" in X*|"Z 1"|"Z 0") ;; *) quarvel_h=$quarvel_p; quarvel_all=;; '
    'esac;; esac;; esac; case $quarvel_h in "$quarvel_p") sleep 0.1 || sleep 1 || break; continue;; '
    'esac; quarvel_in=${quarvel_in#* }; done; case $quarvel_status in 0|1|2) quarvel_status=143;; '
    'esac; exit "$quarvel_status"; } 2>/dev/null',
    'quarvel_status=$?; trap "" TERM; set +eufx; IFS=" "; wait; while :; do quarvel_left=; '
    'for quarvel_f in /proc/[0-9]*/stat; do case $quarvel_f in "/proc/$$/stat") continue;; esac; '
    'read -r quarvel_l <"$quarvel_f" || continue; set -- ${quarvel_l##*) }; '
    'case " $1 $3 $4 " in " Z "*|" X "*) ;; *" $$ "*) quarvel_left=1;; esac; done 2>/dev/null; '
    'case $quarvel_left in "") break;; esac; sleep 0.1 2>/dev/null || sleep 1 2>/dev/null || break; done; '
    'case $quarvel_status in 0|1|2) quarvel_status=143;; esac; exit "$quarvel_status"') + \
    tuple('quarvel_status=$?; trap "" TERM; wait; case $quarvel_status in %s) quarvel_status=143;; '
          'esac; exit $quarvel_status' % statuses for statuses in ("0|1|2", "0|1"))
# The trap line keeps the PATH that the container started with, for the trap of a stop.
_KEPT_PATH = re.compile(r"^quarvel_path=\$\{PATH-[A-Za-z0-9_/:.+-]*\}$")
# The plugin's line of traps before a shell job's command text: this version's, which ends with the
# kept PATH on the text's own first line, or an earlier version's, on a line of its own.
_PLUGIN_TRAPS = re.compile(r"^trap '[^']*' TERM; trap ' ' EXIT; quarvel_path=\$\{PATH-[A-Za-z0-9_/:.+-]*\}; ")
_TRAP_SIGNAL = re.compile(r"^(?:(?:SIG)?[A-Z]{2,6}|[0-9]{1,2})$")

# What an exec may run through a real shell: kill lines and a few harmless builtins, separated
# by ";", "&&" or "||", words without quotes, expansions or redirections but to /dev/null.
_WORD = r"(?:[A-Za-z0-9_+\-.,%=:]+|[12]?>/dev/null|2>&1)"
_COMMAND = r"(?:kill|echo|true|false|exit|:)(?:[ \t]+%s)*" % _WORD
SAFE_LINE = re.compile(r"^[ \t]*%s(?:[ \t]*(?:;|&&|\|\|)[ \t]*%s)*[ \t]*;?[ \t]*$" % (_COMMAND, _COMMAND))

ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root"}


class StandInError(RuntimeError):
    """The stand-ins could not be set up or did not settle: nothing is known of the line."""


def image_shell(image):
    """The kind of /bin/sh in an image: "busybox" for busybox and alpine images (a name or tag
    holding either, e.g. python:3.12-alpine), "mksh" for an image whose name holds "mksh", else
    "dash"."""
    name = (image or "").lower().rsplit("/", 1)[-1]
    if "mksh" in name:
        return "mksh"
    if "busybox" in name or "alpine" in name:
        return "busybox"
    return "dash"


def shell_of(program, image):
    """The shell that an exec's or a container's program runs: bash for bash, the image's /bin/sh
    for sh; None for a program that is no shell."""
    base = (program or "").rsplit("/", 1)[-1]
    if base == "bash":
        return "bash"
    if base in ("dash", "mksh"):
        return base
    if base == "ash":
        return "busybox"
    if base == "sh":
        return image_shell(image)
    return None


def is_safe_line(line):
    return bool(SAFE_LINE.match(line))


def _safe_trap(words):
    """A trap statement as the stand-in line runs it, or None for one that is not run."""
    if len(words) < 3 or not (_TRAP_ACTION.match(words[1]) or words[1] in _STOP_TRAP_ACTIONS) or \
            not all(_TRAP_SIGNAL.match(w) for w in words[2:]):
        return None
    return " ".join(["trap", shlex.quote(words[1])] + words[2:])


def split_plugin_traps(text):
    """(the plugin's trap statements before a container's command text, separated by ";", or None;
    the command text after them)."""
    match = _PLUGIN_TRAPS.match(text)
    if match:
        return match.group(0).rstrip("; "), text[match.end():]
    first, newline, rest = text.partition("\n")
    if newline and first.startswith("trap "):
        return first, rest
    return None, text


def _safe_traps(line):
    """The trap statements of one line (separated by ";") as the stand-in line runs them; None
    when the line holds anything else, or a trap that is not run."""
    try:
        lexer = shlex.shlex(line, posix=True, punctuation_chars=";")
        lexer.whitespace_split = True
        tokens = list(lexer)
    except ValueError:
        return None
    statements, current = [], []
    for token in tokens + [";"]:
        if token == ";":
            if current:
                statements.append(current)
            current = []
        else:
            current.append(token)
    traps = [_safe_trap(words) if words[0] == "trap" else
             words[0] if len(words) == 1 and _KEPT_PATH.match(words[0]) else None for words in statements]
    return "; ".join(traps) if traps and all(traps) else None


def standin_line(text, program=None):
    """The container's shell command line with a stand-in for its first program (`program`, a
    shell text; `sleep` by default): the builtins before it as ":", its traps as they are, and a
    report of its exit status when something follows it, so that the real shell decides, from the
    line's shape, whether it execs the program and how it meets a signal. None for a line whose
    shape is not read here (pipes, background jobs, subshells...): the caller keeps the shell as
    PID 1 with the program its child."""
    try:
        lexer = shlex.shlex(text.replace("\n", ";"), posix=True, punctuation_chars=";&|()<>")
        lexer.whitespace_split = True
        tokens = list(lexer)
    except ValueError:
        return None
    # [(the separator before it, its words)]
    statements, current, separator = [], [], ";"
    for token in tokens:
        if token in (";", "&&", "||"):
            if current:
                statements.append((separator, current))
            elif token != ";":
                return None
            current, separator = [], token
        elif token and set(token) <= set(";&|()<>"):
            return None
        else:
            current.append(token)
    if current:
        statements.append((separator, current))
    program = program or "sleep " + PROGRAM_SECONDS
    line = ""
    for i, (separator, words) in enumerate(statements):
        is_program = False
        if words[0] == "trap":
            stand_in = _safe_trap(words) or ":"
        elif len(words) == 1 and _KEPT_PATH.match(words[0]):
            stand_in = words[0]
        elif words[0] in _BUILTINS or all(_ASSIGNMENT.match(w) for w in words):
            stand_in = ":"
        elif words[0] == "exit":
            return None
        else:
            stand_in, is_program = ("exec " + program if words[0] == "exec" else program), True
        if line:
            line += "; " if separator == ";" else " %s " % separator
        line += stand_in
        if is_program:
            if i + 1 < len(statements):
                line += '; echo "%s $?"' % REPORT
            return line
    return None


class PodLayout:
    """How a pod's container is laid out in its PID namespace; `term_exit`: the status with which
    its program ends on SIGTERM when it handles the signal (None: it does not)."""

    def __init__(self, pod, term_exit=None):
        spec = pod.get("spec") or {}
        # the container as the kubelet runs it: its command and args expanded
        container = expansion.expanded_container((spec.get("containers") or [{}])[0])
        self.image = container.get("image") or ""
        self.sh = image_shell(self.image)      # what the image's /bin/sh is
        self.share = bool(spec.get("shareProcessNamespace"))
        words = list(container.get("command") or []) + list(container.get("args") or [])
        self.program = program_argv(term_exit)   # the program's stand-in
        self.shell = None        # "/bin/sh" or "/bin/bash" when the container runs a command line
        self.line = None         # that command line, with the stand-in
        kind = shell_of(words[0], self.image) if words else None
        if len(words) >= 3 and words[1] == "-c" and kind:
            self.shell = "/bin/bash" if kind == "bash" else "/bin/sh"
            program = " ".join(shlex.quote(w) for w in self.program)
            # A line whose shape is not read keeps its first line's traps (the plugin's traps of a
            # stop's SIGTERM), which decide how the shell meets the signal.
            first = split_plugin_traps(words[2])[0]
            traps = _safe_traps(first) if first else None
            self.line = standin_line(words[2], program) or \
                ("%s; " % traps if traps else "") + '%s; echo "%s $?"' % (program, REPORT)

    def container_argv(self):
        if self.shell is None:
            return list(self.program)
        return [self.shell, "-c", self.line]

    def describe(self):
        what = "the program" if self.shell is None else "%s -c %r" % (self.shell, self.line)
        return "%s (/bin/sh: %s)" % (("pause, then " if self.share else "") + what, self.sh)


class Outcome:
    """What a shell line did: its status and output, and what became of the program's stand-in."""

    def __init__(self):
        self.status = None
        self.stdout = b""
        self.stderr = b""
        self.timed_out = False
        self.program_pid = None      # the program's PID inside the namespace
        self.stopped = False         # stopped after the line
        self.terminated = None       # the signal that ended it (None: it runs on)
        self.exit_status = None      # its exit status when it ended without a signal
        self.pending = []            # signals pending (a stopped program's SIGTERM waits for SIGCONT)
        self.processes = []          # [(PID in the namespace, cmdline, state)] before the line
        self.container_exit = None   # the exit code of the container's own process, once it ended
        self.container_signal = None  # or the signal that ended it
        self.seconds = 0.0

    def as_dict(self):
        return {"status": self.status, "stdout": self.stdout.decode("utf-8", "replace"),
                "stderr": self.stderr.decode("utf-8", "replace"), "timedOut": self.timed_out,
                "programPid": self.program_pid, "stopped": self.stopped,
                "terminated": signal.Signals(self.terminated).name[3:] if self.terminated else None,
                "pending": [signal.Signals(s).name[3:] for s in self.pending],
                "containerExit": self.container_exit,
                "containerSignal": signal.Signals(self.container_signal).name[3:] if self.container_signal else None,
                "processes": self.processes, "seconds": round(self.seconds, 4)}


# -- /proc ------------------------------------------------------------------------------------
def _read(path, binary=False):
    try:
        with open(path, "rb" if binary else "r") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None


def _children(pid):
    text = _read("/proc/%d/task/%d/children" % (pid, pid))
    return [int(p) for p in text.split()] if text else []


def _cmdline(pid):
    raw = _read("/proc/%d/cmdline" % pid, True)
    return raw.rstrip(b"\0").split(b"\0") if raw else None


def _stat(pid):
    """(state letter, exit code field, flags) of a process; None when it is gone."""
    text = _read("/proc/%d/stat" % pid)
    if not text:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[-1]), int(fields[6])


def _signal_set(pid):
    """The signals pending for a process (its own and its group's)."""
    text = _read("/proc/%d/status" % pid)
    if text is None:
        return None
    mask = 0
    for line in text.splitlines():
        if line.startswith(("SigPnd:", "ShdPnd:")):
            mask |= int(line.split()[1], 16)
    return {n for n in range(1, 65) if mask & (1 << (n - 1))}


def _ns_pid(pid):
    text = _read("/proc/%d/status" % pid) or ""
    for line in text.splitlines():
        if line.startswith("NSpid:"):
            return int(line.split()[-1])
    return None


PF_EXITING = 0x4


def _settled(pid):
    """True once a process has acted on the signals sent to it: gone or a zombie, stopped, or
    asleep (as the stand-ins and the shells waiting for them are) with nothing pending. A
    process running, or on its way out, is not there yet."""
    st = _stat(pid)
    if st is None or st[0] in ("Z", "X", "x"):
        return True
    pending = _signal_set(pid)
    if pending is None:
        return True
    if st[2] & PF_EXITING:
        return False
    if st[0] in ("T", "t"):
        return signal.SIGKILL not in pending and signal.SIGCONT not in pending
    return st[0] == "S" and not pending


def _tree(root):
    out, todo = [], [root]
    while todo:
        pid = todo.pop(0)
        out.append(pid)
        todo.extend(_children(pid))
    return out


# -- the run ----------------------------------------------------------------------------------
def _status_of_code(code):
    """A wait status from a shell's "$?" or a child's return code (negative: the signal)."""
    if code < 0:
        return -code
    if code > 128:
        return code - 128
    return code << 8


def run_line(layout, program, line, paused=False, pending=(), timeout=10.0):
    """Runs one shell line, exec'd as `/bin/sh -c LINE` (program "sh": the image's /bin/sh) or
    `/bin/bash -c LINE`, in a PID namespace holding the pod's processes as `layout` describes
    them; the processes are stopped first when `paused`, with `pending` signals sent to the
    program. Returns an Outcome; raises StandInError when the stand-ins could not be set up or
    did not settle."""
    if not is_safe_line(line):
        raise ValueError("not a line the stand-ins run: %r" % line)
    started = time.monotonic()
    deadline = started + timeout
    outcome = Outcome()
    procs = []
    try:
        setup = ""
        if layout.sh != "dash":
            # The image's /bin/sh, in the namespace's own mounts.
            setup = "mount -n --bind %s /bin/sh && " % SHELL_BINARIES[layout.sh][0]
        first = ["sleep", PAUSE_SECONDS] if layout.share else layout.container_argv()
        # Without a mount to make, the first process is started at once (one process less).
        setup_argv = ["/bin/dash", "-c", setup + "exec " + " ".join(shlex.quote(w) for w in first)] if setup \
            else first
        init = subprocess.Popen(["unshare", "--pid", "--mount-proc", "--kill-child"] + setup_argv,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=ENV, cwd="/", start_new_session=True)
        procs.append(init)
        init_pid = _wait_for(lambda: _started(init.pid, setup_argv if setup else None), deadline, init,
                             "the namespace's first process")
        if os.readlink("/proc/%d/ns/pid" % init_pid) == os.readlink("/proc/self/ns/pid"):
            raise StandInError("the stand-ins share this process's PID namespace")
        container = init
        container_pid = init_pid
        if layout.share:
            container = subprocess.Popen(["nsenter", "--target", str(init_pid), "--pid", "--mount", "--"] +
                                         layout.container_argv(), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, cwd="/",
                                         start_new_session=True)
            procs.append(container)
            container_pid = _wait_for(lambda: _started(container.pid, None), deadline, container,
                                      "the container's process")
        stand_in = _wait_for(lambda: _program_of(container_pid, layout.program), deadline, container,
                             "the program's stand-in")
        outcome.program_pid = _ns_pid(stand_in)
        members = _tree(init_pid) + (_tree(container_pid) if layout.share else [])
        if paused:
            # As a suspended pod: every process but PID 1 is stopped, and the program in any case.
            stop = [p for p in members if p != init_pid or p == stand_in]
            for pid in stop:
                os.kill(pid, signal.SIGSTOP)
            _wait_for(lambda: all((_stat(p) or "T")[0] in "Tt" for p in stop), deadline, init, "the stop")
        for sig in pending:
            os.kill(stand_in, sig)
        _wait_for(lambda: all(_settled(p) for p in members), deadline, init, "the stand-ins to settle")
        before_pending = _signal_set(stand_in) or set()
        outcome.processes = [(_ns_pid(p), " ".join(c.decode() for c in _cmdline(p) or []), (_stat(p) or "?")[0])
                             for p in members]

        argv = ["/bin/bash" if program == "bash" else "/bin/sh", "-c", line]
        try:
            done = subprocess.run(["nsenter", "--target", str(init_pid), "--pid", "--mount", "--"] + argv,
                                  stdin=subprocess.DEVNULL, capture_output=True, env=ENV, cwd="/",
                                  timeout=max(0.1, deadline - time.monotonic()))
            outcome.status = done.returncode if done.returncode >= 0 else 128 - done.returncode
            outcome.stdout, outcome.stderr = done.stdout, done.stderr
        except subprocess.TimeoutExpired as e:
            outcome.timed_out = True
            outcome.stdout, outcome.stderr = e.stdout or b"", e.stderr or b""
            return outcome
        _wait_for(lambda: all(_settled(p) for p in members), deadline, init, "the stand-ins to settle")
        _read_program(outcome, stand_in, container, container_pid, deadline, before_pending)
        return outcome
    finally:
        for p in procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for p in procs:
            try:
                p.communicate(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        outcome.seconds = time.monotonic() - started


def _wait_for(probe, deadline, proc, what):
    while True:
        value = probe()
        if value:
            return value
        if proc.poll() is not None:
            value = probe()
            if value:
                return value
            err = proc.stderr.read().decode("utf-8", "replace").strip() if proc.stderr else ""
            raise StandInError("%s: the process ended with status %s %s" % (what, proc.returncode, err))
        if time.monotonic() > deadline:
            raise StandInError("%s did not come in time" % what)
        time.sleep(0.0005)


def _started(parent, setup_argv):
    """The child of unshare or nsenter once it runs its own program (not the setup's)."""
    for pid in _children(parent):
        cmd = _cmdline(pid)
        if not cmd:
            continue
        words = [c.decode("utf-8", "replace") for c in cmd]
        if words != setup_argv and words[0] not in ("nsenter", "unshare"):
            return pid
    return None


def _catches(pid, number):
    """Whether a process has a handler for the signal."""
    for line in (_read("/proc/%d/status" % pid) or "").splitlines():
        if line.startswith("SigCgt:"):
            return bool(int(line.split()[1], 16) & (1 << (number - 1)))
    return False


def _program_of(root, argv):
    """The program's stand-in: the container's first process or one of its descendants; one that
    handles SIGTERM once its handler is in place."""
    wanted = [w.encode() for w in argv]
    for pid in _tree(root):
        if _cmdline(pid) == wanted:
            return pid if argv[0] == "sleep" or _catches(pid, signal.SIGTERM) else None
    return None


def _ended(pid):
    st = _stat(pid)
    return st is None or st[0] in "ZXx"


def _container_end(container, container_pid, deadline):
    """The return code of the container's own process (negative: the signal) and its output once
    it has ended, as unshare or nsenter pass them on; (None, b"") while it runs."""
    st = _stat(container_pid)
    if st is not None and st[0] not in "ZXx":
        return None, b""
    # nsenter stops itself when the process it waits for stops, and goes on only when continued.
    try:
        os.kill(container.pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
    try:
        out, _ = container.communicate(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise StandInError("the end of the container's process was not reported")
    return container.returncode, out or b""


def _read_program(outcome, stand_in, container, container_pid, deadline, before_pending):
    if _ended(stand_in):
        # Nothing follows the program in a stand-in line but the report of its status, so its shell
        # ends right after it, unless that shell is stopped. Until then the program may be a zombie
        # or reaped with the shell still on its way out: wait for that end, or a busy machine reads
        # a container that still runs.
        shell = _stat(container_pid)
        if shell is not None and shell[0] not in "Tt":
            _wait_for(lambda: _ended(container_pid), deadline, container, "the end of the container's process")
    code, out = _container_end(container, container_pid, deadline)
    if code is not None:
        if code < 0:
            outcome.container_signal = -code
        else:
            outcome.container_exit = code
    st = _stat(stand_in)
    if st is not None and st[0] not in "ZXx":
        outcome.stopped = st[0] in "Tt"
        outcome.pending = sorted((_signal_set(stand_in) or set()) - before_pending)
        return
    if st is not None:
        status = st[1]
    else:
        # Reaped by its parent: its shell reports its status when it goes on after it (what it
        # goes on to is not run here: the container's end is then unknown), or the container's
        # process ended with it.
        if code is None:
            try:
                out, _ = container.communicate(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                raise StandInError("the end of the program's stand-in was not reported")
            code = container.returncode
        m = re.search(rb"%s (\d+)" % REPORT.encode(), out or b"")
        if m:
            outcome.container_exit = outcome.container_signal = None
        status = _status_of_code(int(m.group(1)) if m else code)
    if status & 0x7f:
        outcome.terminated = status & 0x7f
    else:
        outcome.exit_status = status >> 8
