"""Fixtures of the end-to-end suite: the real plugin binary, driven as the
framework drives it, against a cluster over HTTPS with the cluster's token.

Two clusters (clusters.py): the simulated one, and a real one (etcd,
kube-apiserver and kube-controller-manager from Debian's source package, our
node agent in place of a kubelet) when QUARVEL_KUBE_BIN names the directory of
the two Kubernetes programs (tools/realcluster/build.sh prints it).

Which tests run where:
- a test that takes the `cluster` fixture runs against both clusters
  (test ids end in [simulated] and [real]);
- a test that takes the `sim` fixture (fault control, recorded requests, the
  simulated cluster's own knobs), or is marked `@pytest.mark.simulated_only`,
  runs against the simulated cluster only.
The fixtures `plugins` and `plugin` follow the test's cluster.

The plugin reads its api-url and auth-token from a configuration file in a
temporary directory (mode 0600), named through QUARVEL_KUBERNETES_VORLENT_CONFIG,
and keeps its scratch directory there too. Its standard error is a pseudo
terminal, so that every log entry is echoed there and the tests can read it.
"""

import os
import pty
import signal
import subprocess
import threading
import time

import pytest

from clusters import RealE2eCluster, SimulatedE2eCluster
from quarvel_driver import PluginDriver
from simcluster.control import SimCluster

BINARY_DIR = os.environ.get("QUARVEL_BINARY_DIR", "")
BINARY = os.path.join(BINARY_DIR, "src", "cpp", "vorlent", "quarvel-kubernetes-vorlent")
CONFIG_VARIABLE = "QUARVEL_KUBERNETES_VORLENT_CONFIG"
KUBE_BIN = os.environ.get("QUARVEL_KUBE_BIN", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "simulated_only: runs against the simulated cluster only")


def pytest_generate_tests(metafunc):
    if "cluster" not in metafunc.fixturenames:
        return
    kinds = ["simulated"]
    if "sim" not in metafunc.fixturenames and metafunc.definition.get_closest_marker("simulated_only") is None:
        kinds.append("real")
    metafunc.parametrize("cluster", kinds, indirect=True)


def pytest_collection_modifyitems(config, items):
    if os.path.exists(BINARY):
        return
    skip = pytest.mark.skip(reason="plugin binary not built: set QUARVEL_BINARY_DIR")
    for item in items:
        if "e2e" in str(item.fspath):
            item.add_marker(skip)


class TtyPluginDriver(PluginDriver):
    """A plugin driver whose child has a pseudo terminal as standard error."""

    def start(self):
        master, slave = pty.openpty()
        self._stderr_master = master
        self.process = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=slave,
                                        env=self.env, cwd=self.cwd, bufsize=0)
        os.close(slave)
        for target in (self._read_stdout, self._read_tty):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _read_tty(self):
        pending = b""
        while True:
            try:
                data = os.read(self._stderr_master, 65536)
            except OSError:
                break
            if not data:
                break
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self.stderr_lines.append(line.decode("utf-8", "replace").rstrip("\r"))
        if pending:
            self.stderr_lines.append(pending.decode("utf-8", "replace").rstrip("\r"))
        os.close(self._stderr_master)

    def stderr_text(self):
        return "\n".join(self.stderr_lines)

    def wait_for_log(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.stderr_text():
                return True
            time.sleep(0.02)
        raise AssertionError("log entry %r did not appear; log:\n%s" % (text, self.stderr_text()))


class PluginRunner:
    """Starts plugin processes against one simulated cluster, each with the
    same configuration file and scratch directory unless told otherwise."""

    def __init__(self, cluster, directory):
        self.cluster = cluster
        self.directory = str(directory)
        self.scratch = os.path.join(self.directory, "scratch")
        self.config = os.path.join(self.directory, "vorlent.kubernetes.conf")
        self.drivers = []
        self.write_config()

    def write_config(self, api_url=None, token=None, extra=""):
        text = "api-url=%s\nauth-token=%s\n%s" % (api_url or self.cluster.https_url, token or self.cluster.token, extra)
        fd = os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    def env(self):
        env = dict(os.environ)
        env["SSL_CERT_FILE"] = self.cluster.ca_file
        env[CONFIG_VARIABLE] = self.config
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        return env

    def argv(self, *args, debug=True, expiry=None, pool=4, heartbeat=0, scratch=None):
        argv = [BINARY, "--scratch-path", scratch or self.scratch, "--heartbeat-interval-seconds", str(heartbeat),
                "--enable-debug-logging", "1" if debug else "0"]
        if pool is not None:
            argv += ["--thread-pool-size", str(pool)]
        if expiry is not None:
            argv += ["--job-expiry-hours", str(expiry)]
        return argv + list(args)

    def start(self, *args, env=None, **kwargs):
        """Starts a plugin; env, when given, is its whole environment (from env() as a rule)."""
        driver = TtyPluginDriver(self.argv(*args, **kwargs), env=env or self.env()).start()
        self.drivers.append(driver)
        return driver

    def run(self, *args, timeout=20.0, **kwargs):
        """Runs the plugin to its end with standard input left open; returns the driver."""
        driver = self.start(*args, **kwargs)
        driver.wait_for_exit(timeout)
        return driver

    def debug_log(self):
        path = os.path.join(self.scratch, "quarvel-kubernetes-vorlent.log")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop_all(self):
        for driver in self.drivers:
            if driver.returncode is None:
                driver.stop(timeout=10, signal_first=signal.SIGTERM)


@pytest.fixture(scope="session")
def sim_process():
    sim = SimCluster.start()
    yield sim
    sim.stop()


@pytest.fixture(scope="session")
def real_process():
    if not KUBE_BIN:
        pytest.skip("real cluster not built: set QUARVEL_KUBE_BIN (tools/realcluster/build.sh)")
    from realcluster.cluster import RealCluster
    real = RealCluster(KUBE_BIN, keep=os.environ.get("QUARVEL_KEEP_REAL_CLUSTER") == "1").start()
    yield real
    real.stop()


@pytest.fixture
def cluster(request):
    """The test's cluster, emptied, with pods that run for fractions of a second."""
    if request.param == "real":
        chosen = RealE2eCluster(request.getfixturevalue("real_process"))
    else:
        chosen = SimulatedE2eCluster(request.getfixturevalue("sim_process"))
    chosen.reset()
    return chosen


@pytest.fixture
def sim(cluster):
    """The simulated cluster itself, for tests that need its fault control."""
    assert cluster.name == "simulated"
    return cluster.sim


@pytest.fixture
def plugins(cluster, tmp_path):
    runner = PluginRunner(cluster, tmp_path)
    yield runner
    runner.stop_all()
    for driver in runner.drivers:
        # Standard output carries frames and nothing else.
        assert driver.bad_frames == []
        assert getattr(driver, "trailing_bytes", 0) == 0
        # A sanitizer report ends the process with another status and shows here.
        assert "Sanitizer" not in driver.stderr_text(), driver.stderr_text()


@pytest.fixture
def plugin(plugins):
    """One running plugin with debug logging on."""
    driver = plugins.start()
    return driver
