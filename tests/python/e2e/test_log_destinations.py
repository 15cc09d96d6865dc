"""Log destinations that do not take what they are given (a syslog daemon
that reads nothing, a console nobody drains, a terminal nobody reads) never
keep the plugin from answering or from stopping; and what the system log and
standard error get stays small and free of the jobs' secrets.

The plugin runs in a private mount namespace (unshare -m, as root) whose /dev
is a tmpfs of our own: /dev/log is then a datagram socket of the test's, or
missing, and /dev/console a FIFO."""

import json
import os
import pty
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from quarvel_driver import PluginDriver, ResponseType, job_state, sample_job, submit_job

JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"

# Replaces /dev in the new mount namespace, then runs the plugin (the arguments).
NAMESPACE_SCRIPT = r"""
set -e
mount -t tmpfs -o mode=0755 quarvel-test-dev /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
ln -s /proc/self/fd /dev/fd
if [ -n "$QUARVEL_TEST_DEV_LOG" ]; then
    touch /dev/log
    mount --bind "$QUARVEL_TEST_DEV_LOG" /dev/log
fi
if [ -n "$QUARVEL_TEST_CONSOLE" ]; then
    # held open for reading by the plugin itself, and never read
    mkfifo -m 600 /dev/console
    exec 3<>/dev/console
fi
exec "$@"
"""

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None,
                       reason="needs root and unshare for a private mount namespace"),
]


def namespaced(argv, env, dev_log=None, console=False):
    env = dict(env)
    env.pop("QUARVEL_TEST_DEV_LOG", None)
    env.pop("QUARVEL_TEST_CONSOLE", None)
    if dev_log:
        env["QUARVEL_TEST_DEV_LOG"] = dev_log
    if console:
        env["QUARVEL_TEST_CONSOLE"] = "1"
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", NAMESPACE_SCRIPT, "sh"] + list(argv), env


class PipeDriver(PluginDriver):
    """A plugin whose standard error is a pipe that the driver reads."""

    def stderr_text(self):
        return "\n".join(self.stderr_lines)


class UnreadTerminalDriver(PipeDriver):
    """A plugin whose standard error is a terminal that nobody reads: once
    its buffer is full, every write to it blocks."""

    def start(self):
        master, slave = pty.openpty()
        self._master = master
        self.process = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave,
                                        env=self.env, bufsize=0)
        os.close(slave)
        t = threading.Thread(target=self._read_stdout, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self, timeout=10.0, signal_first=None):
        try:
            return super().stop(timeout, signal_first)
        finally:
            if self._master is not None:
                os.close(self._master)
                self._master = None


def datagram_socket(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    return sock


@pytest.mark.parametrize("destinations,debug", [
    ("full syslog socket", True),
    ("console without syslog daemon", False),
])
def test_blocked_log_destinations_neither_stall_the_plugin_nor_its_stop(sim, plugins, tmp_path, destinations,
                                                                          debug):
    dev_log = None
    if destinations == "full syslog socket":
        dev_log = str(tmp_path / "log.sock")
        daemon = datagram_socket(dev_log)  # a hung syslog daemon: never reads

    argv, env = namespaced(plugins.argv(debug=debug), plugins.env(), dev_log=dev_log,
                           console=destinations == "console without syslog daemon")
    driver = UnreadTerminalDriver(argv, env=env).start()
    plugins.drivers.append(driver)
    first = driver.request(job_state, "*", username="*")
    driver.wait_for_response(first, timeout=60)

    # a dropped pod watch, and a burst of errors, each quoting a large refusal
    sim.stream_fault(stream="watch", action="drop")
    burst = 24
    sim.fault(path=JOBS, match="exact", method="POST", action="status", status=500, count=burst,
              body="x" * 70000)
    for i in range(burst):
        driver.request(submit_job, sample_job(name="burst-%d" % i), username="alice")
    sim.wait_for(lambda: len([r for r in sim.requests(JOBS) if r["method"] == "POST"]) >= burst, timeout=30,
                 what="the burst of failed submissions")
    time.sleep(0.5)  # the refusals reach the plugin and are logged, or wait to be

    asked = time.monotonic()
    rid = driver.request(job_state, "*", username="*")
    answer = driver.wait_for_response(rid, timeout=5)
    assert time.monotonic() - asked < 2.0, "job-state took %.1f s" % (time.monotonic() - asked)
    assert answer["messageType"] == ResponseType.JOB_STATE, answer

    stopped = time.monotonic()
    driver.process.send_signal(signal.SIGTERM)
    try:
        code = driver.process.wait(10)
    except subprocess.TimeoutExpired:
        code = None
    assert code is not None and time.monotonic() - stopped < 5.0, \
        "still running %.1f s after SIGTERM" % (time.monotonic() - stopped)
    assert code == 0
    if dev_log:
        daemon.close()


def secret_job_list(secrets):
    """A Job list whose items carry environment values, cut short so that it
    cannot be read."""
    items = []
    for i, secret in enumerate(secrets):
        items.append({
            "apiVersion": "batch/v1", "kind": "Job",
            "metadata": {"name": "job-%d" % i, "namespace": "quarvel", "labels": {"job-name": "job-%d" % i}},
            "spec": {"template": {"spec": {"containers": [{
                "name": "main", "image": "busybox",
                "env": [{"name": "DATABASE_PASSWORD", "value": secret}]}]}}},
        })
    text = json.dumps({"apiVersion": "batch/v1", "kind": "JobList", "metadata": {"resourceVersion": "7"},
                       "items": items})
    return text[:len(text) - 3]


def test_a_job_list_that_cannot_be_read_reaches_syslog_and_stderr_small_and_without_secrets(sim, plugins,
                                                                                           tmp_path):
    secrets = ["s3cr3t-value-%04d" % i for i in range(200)]
    sim.fault(path=JOBS, match="exact", method="GET", action="status", status=200, count=5,
              body=secret_job_list(secrets))

    dev_log = str(tmp_path / "log.sock")
    daemon = datagram_socket(dev_log)
    daemon.settimeout(0.2)
    datagrams = []
    done = threading.Event()

    def read_syslog():
        while not done.is_set():
            try:
                datagrams.append(daemon.recv(1 << 20).decode("utf-8", "replace"))
            except socket.timeout:
                continue
            except OSError:
                break

    reader = threading.Thread(target=read_syslog, daemon=True)
    reader.start()
    try:
        argv, env = namespaced(plugins.argv(debug=True), plugins.env(), dev_log=dev_log)
        driver = PipeDriver(argv, env=env).start()
        plugins.drivers.append(driver)
        assert driver.wait_for_exit(60) == 1
    finally:
        done.set()
        reader.join(5)
        # Every datagram that the plugin sent before its exit is in the socket: what the reader
        # has not taken yet is read now.
        daemon.setblocking(False)
        try:
            while True:
                datagrams.append(daemon.recv(1 << 20).decode("utf-8", "replace"))
        except OSError:
            pass
        daemon.close()

    stderr = driver.stderr_lines
    for name, entries in (("syslog", datagrams), ("standard error", stderr)):
        failures = [e for e in entries if "Invalid body returned from get collection" in e]
        assert failures, "%s has no entry of the unreadable list: %r" % (name, entries)
        for entry in entries:
            assert len(entry) <= 2300, "%s entry of %d bytes: %s..." % (name, len(entry), entry[:300])
            leaked = [s for s in secrets if s in entry]
            assert not leaked, "%s entry holds environment values: %s..." % (name, entry[:300])
    # the debug file, kept private, is where the whole body can be read
    assert secrets[0] in plugins.debug_log()


def full_datagram_socket(path):
    """A syslog daemon that reads nothing and whose socket is already full:
    the next datagram sent to it blocks its sender."""
    daemon = datagram_socket(path)
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    filler.connect(path)
    filler.setblocking(False)
    try:
        while True:
            filler.send(b"<14>filler")
    except BlockingIOError:
        pass
    return daemon, filler


@pytest.mark.parametrize("stderr_kind", ["pipe", "terminal"])
def test_a_hung_syslog_does_not_hide_why_the_plugin_could_not_start(sim, plugins, tmp_path, stderr_kind):
    from conftest import TtyPluginDriver

    plugins.write_config(token="wrong-" + sim.token)
    dev_log = str(tmp_path / "log.sock")
    daemon, filler = full_datagram_socket(dev_log)
    try:
        argv, env = namespaced(plugins.argv(), plugins.env(), dev_log=dev_log)
        driver = (PipeDriver if stderr_kind == "pipe" else TtyPluginDriver)(argv, env=env)
        started = time.monotonic()
        driver.start()
        plugins.drivers.append(driver)
        code = driver.wait_for_exit(20)
        took = time.monotonic() - started
    finally:
        filler.close()
        daemon.close()

    assert code == 1
    stderr = driver.stderr_text()
    assert "refused the auth token (401 Unauthorized)" in stderr, stderr
    # the stop gives the syslog daemon its second, not more
    assert took < 15.0, "took %.1f s to exit" % took
