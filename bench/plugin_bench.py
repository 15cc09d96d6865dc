#!/usr/bin/python3
"""Figures of the whole plugin against the simulated cluster (a benchmark, not a test).

    /usr/bin/python3 bench/plugin_bench.py [--binary PATH] [--jobs 10000]

Reports: start-up time with N Jobs in the cluster, resident memory then, CPU use while idle,
pod events per second turned into status responses with the median delay from the cluster's
change to the status response, and output throughput from a followed log to framed output
responses. Use a release build (tools/demo.sh makes one in build/release).
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import ssl
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tools"), os.path.join(ROOT, "tests", "python", "driver")]

from quarvel_driver import PluginDriver, ResponseType, cluster_info, job_output, job_status  # noqa: E402
from simcluster.control import SimCluster  # noqa: E402


def job_object(index, user="bench"):
    job_id = ("%040x" % index) + "62513d3d"[:8]
    job_id = job_id[:44] + "3d3d"
    name = job_id
    return name, {
        "apiVersion": "batch/v1", "kind": "Job", "metadata": {"name": name},
        "spec": {"backoffLimit": 0, "template": {
            "metadata": {"annotations": {"name": "bench %d" % index, "stdin": "", "user": user}, "name": name},
            "spec": {"containers": [{"args": [], "env": [], "image": "busybox", "name": name + "-container",
                                     "command": ["/bin/sh", "-c", "true"], "ports": [],
                                     "resources": {"limits": {}}, "stdin": False, "stdinOnce": True,
                                     "volumeMounts": [], "workingDir": ""}],
                     "restartPolicy": "Never", "volumes": []}}}}


class Api:
    def __init__(self, sim):
        context = ssl.create_default_context(cafile=sim.ca_file)
        host, port = sim.https_url.split("//")[1].split(":")
        self.connection = http.client.HTTPSConnection(host, int(port), context=context)
        self.token = sim.token

    def post_job(self, obj):
        body = json.dumps(obj)
        self.connection.request("POST", "/apis/batch/v1/namespaces/quarvel/jobs", body,
                                {"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        response = self.connection.getresponse()
        response.read()
        assert response.status == 201, response.status


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_plugin(binary, sim, directory):
    config = os.path.join(directory, "vorlent.kubernetes.conf")
    fd = os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("api-url=%s\nauth-token=%s\n" % (sim.https_url, sim.token))
    env = dict(os.environ, SSL_CERT_FILE=sim.ca_file, QUARVEL_KUBERNETES_VORLENT_CONFIG=config)
    argv = [binary, "--scratch-path", os.path.join(directory, "scratch"), "--thread-pool-size", "4"]
    return PluginDriver(argv, env=env).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "src", "cpp", "vorlent",
                                                    "quarvel-kubernetes-vorlent"))
    p.add_argument("--jobs", type=int, default=10000)
    p.add_argument("--events", type=int, default=1000)
    p.add_argument("--output-mb", type=int, default=12)
    args = p.parse_args()

    directory = tempfile.mkdtemp()
    sim = SimCluster.start("--chunk-threshold", "0")
    try:
        # N Jobs whose pods stay pending, so the cluster stays quiet.
        sim.set_defaults(hold="pending", scheduleSeconds=0.01, pendingSeconds=0.01, runSeconds=0.05,
                         output=[], metricsDelaySeconds=0)
        api = Api(sim)
        started = time.monotonic()
        for index in range(args.jobs):
            api.post_job(job_object(index)[1])
        print("created %d Jobs in %.1f s" % (args.jobs, time.monotonic() - started))

        time.sleep(1.0)
        started = time.monotonic()
        driver = start_plugin(args.binary, sim, directory)
        rid = driver.request(cluster_info, username="*")
        driver.wait_for_response(rid, timeout=600)
        startup = time.monotonic() - started
        print("start-up with %d jobs in the cluster: %.2f s (to the first answer)" % (args.jobs, startup))

        # The pod watch lists every pod once at start; wait for the process to settle.
        time.sleep(5.0)
        print("resident memory with %d jobs: %.1f MiB" % (args.jobs, rss_kib(driver.process.pid) / 1024.0))

        before = cpu_seconds(driver.process.pid)
        time.sleep(10.0)
        idle = cpu_seconds(driver.process.pid) - before
        print("CPU while idle: %.2f %% of one core (%.3f s in 10 s)" % (idle * 10.0, idle))

        # Pod events: release held pods; each goes Running (one event each, one status response).
        driver.request(job_status, "*", username="*")
        time.sleep(0.5)
        ids = [job_object(index)[0] for index in range(args.events)]
        released = {}
        plugin_cpu = cpu_seconds(driver.process.pid)
        sim_cpu = cpu_seconds(sim.process.pid)
        first_release = time.monotonic()

        def release(job_id):
            sim.job_action(job_id, "release")
            released[job_id] = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(release, ids))
        wanted = set(ids)

        deadline = time.monotonic() + 120
        arrivals = {}
        while time.monotonic() < deadline and len(arrivals) < len(wanted):
            with driver._cond:
                for at, obj in driver.responses:
                    if obj.get("messageType") == ResponseType.JOB_STATUS and obj.get("status") == "Running" \
                            and obj.get("id") in wanted and obj["id"] not in arrivals:
                        arrivals[obj["id"]] = at
                driver._cond.wait(0.2)
        span = max(arrivals.values()) - first_release if arrivals else float("nan")
        plugin_cpu = cpu_seconds(driver.process.pid) - plugin_cpu
        sim_cpu = cpu_seconds(sim.process.pid) - sim_cpu
        delays = sorted(arrivals[i] - released[i] - 0.01 for i in arrivals)
        print("pod events to status responses: %d in %.2f s (%.0f per second); "
              "median delay %.1f ms, 95th percentile %.1f ms (after the pod's scripted 10 ms start)"
              % (len(arrivals), span, len(arrivals) / span, statistics.median(delays) * 1000,
                 delays[int(len(delays) * 0.95)] * 1000))
        print("   CPU meanwhile: plugin %.2f s, simulated cluster %.2f s" % (plugin_cpu, sim_cpu))

        # Output: one pod writes args.output_mb MiB in 64 KiB pieces as fast as it can.
        piece = ("x" * 1023 + "\n") * 64
        pieces = args.output_mb * 16
        name, obj = job_object(args.jobs + 1)
        # The output starts a moment after the pod runs, so that the stream is open by then.
        sim.job_script(name, hold=None, output=[{"after": 1.0, "text": piece}] + [piece] * (pieces - 1),
                       outputInterval=0, runSeconds=0, pendingSeconds=0)
        api.post_job(obj)
        driver.wait_for_status(name, "Running", timeout=30)
        orid = driver.request(job_output, name, username="*")
        driver.wait_for_response(orid, ResponseType.JOB_OUTPUT, timeout=300, complete=True)
        with driver._cond:
            records = [(at, o) for at, o in driver.responses if o.get("requestId") == orid]
        # From the first record to the last: the pod writes all of it at once.
        elapsed = records[-1][0] - records[0][0]
        received = sum(len(o.get("output", "")) for _, o in records[1:])
        print("output stream: %.1f MiB in %.2f s: %.1f MB/s (%d responses)"
              % (received / 1048576.0, elapsed, received / 1e6 / elapsed, len(driver.responses_to(orid))))

        driver.stop(signal_first=15)
    finally:
        sim.stop()


if __name__ == "__main__":
    main()
