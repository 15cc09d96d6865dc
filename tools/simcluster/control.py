"""Starting the simulated cluster as a child process, and a small client of
its control API, for tests (standard library only)."""

import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class SimCluster:
    def __init__(self, info, process=None):
        self.info = info
        self.process = process

    # -- life ------------------------------------------------------------------
    @classmethod
    def start(cls, *args, timeout=60.0):
        env = dict(os.environ)
        env["PYTHONPATH"] = TOOLS_DIR + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        process = subprocess.Popen(["/usr/bin/python3", "-m", "simcluster", "--port", "0"] + list(args),
                                   stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, cwd=TOOLS_DIR)
        deadline = time.monotonic() + timeout
        line = process.stdout.readline()
        if not line or time.monotonic() > deadline:
            process.kill()
            raise RuntimeError("simcluster did not start")
        return cls(json.loads(line), process)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None and self.process.stdout:
            self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    # -- addresses -------------------------------------------------------------
    @property
    def http_url(self):
        return self.info["http_url"]

    @property
    def https_url(self):
        return self.info["https_url"]

    @property
    def ca_file(self):
        return self.info["ca_file"]

    @property
    def token(self):
        return self.info["token"]

    # -- control API -----------------------------------------------------------
    def call(self, method, path, body=None, query=None):
        url = self.info["control_url"] + path
        if query:
            url += "?" + urllib.parse.urlencode({k: v for k, v in query.items() if v is not None})
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=10) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError("control call %s %s failed: %s %s" % (method, path, e.code, e.read()))

    def reset(self):
        return self.call("POST", "/reset")

    def state(self):
        return self.call("GET", "/state")

    def set_defaults(self, **script):
        return self.call("PUT", "/defaults", script)

    def next_script(self, **script):
        return self.call("POST", "/scripts/next", script)

    def job_script(self, job, **script):
        return self.call("PUT", "/jobs/%s/script" % job, script)

    def job_info(self, job):
        return self.call("GET", "/jobs/%s" % job)

    def pod_info(self, pod):
        return self.call("GET", "/pods/%s" % pod)

    def job_action(self, job, action, **body):
        return self.call("POST", "/jobs/%s/%s" % (job, action), body)

    def pod_action(self, pod, action, **body):
        return self.call("POST", "/pods/%s/%s" % (pod, action), body)

    def end_logs(self, job, count):
        """Each log read of the job's pods open now ends cleanly once it has sent `count` bytes of
        body; returns how many reads that was."""
        return self.job_action(job, "endlogs", bytes=count)["applied"]

    def log_error(self, job, text=None, reads=1):
        """The next `reads` log reads of the job's pods answer 200 with the kubelet's error text
        (by default its "unable to retrieve container logs for <container id>") as their body."""
        body = {"reads": reads}
        if text is not None:
            body["text"] = text
        return self.job_action(job, "logerror", **body)

    def exec_sessions(self, job=None, pod=None):
        return self.call("GET", "/exec", query={"job": job, "pod": pod})

    def attach_sessions(self, job=None, pod=None):
        return self.call("GET", "/attach", query={"job": job, "pod": pod})

    def requests(self, path=""):
        return self.call("GET", "/requests", query={"path": path})

    def clear_requests(self):
        return self.call("DELETE", "/requests")

    def fault(self, **fault):
        return self.call("POST", "/faults", fault)

    def clear_faults(self):
        return self.call("DELETE", "/faults")

    def release_held(self):
        """Lets every request held by a "hold" fault go on; returns how many there were."""
        return self.call("POST", "/faults/release")["released"]

    def held(self):
        """The number of requests held by a "hold" fault now."""
        return self.call("GET", "/faults/held")["held"]

    def kube(self, method, path, body=None, content_type="application/json"):
        """A request of the Kubernetes API with the token (as kubectl would send it):
        returns (status, parsed body)."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.http_url + path, data=data, method=method)
        request.add_header("Authorization", "Bearer " + self.token)
        if data is not None:
            request.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def job_controller(self, version=None, hold_failed=None):
        """The Job controller the cluster acts as ("1.20" or "current"); with a version, it acts
        as that one from now on, until a reset. hold_failed true keeps a current controller from
        adding the condition Failed after FailureTarget, false lets it come."""
        if version is None and hold_failed is None:
            return self.call("GET", "/jobcontroller")["version"]
        body = {} if version is None else {"version": version}
        if hold_failed is not None:
            body["holdFailed"] = hold_failed
        return self.call("PUT", "/jobcontroller", body)["version"]

    def api_server_ahead(self, seconds=None):
        """How far the API server's clock runs ahead of the node's (see PUT /_sim/clocks); with
        seconds, it does so from now on, until a reset."""
        if seconds is None:
            return self.call("GET", "/clocks")["apiServerAheadSeconds"]
        return self.call("PUT", "/clocks", {"apiServerAheadSeconds": seconds})["apiServerAheadSeconds"]

    def stream_fault(self, **fault):
        return self.call("POST", "/streams/fault", fault)

    def streams(self):
        return self.call("GET", "/streams")

    def wait_for(self, predicate, timeout=30.0, interval=0.02, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s" % what)
            time.sleep(interval)

    def wait_for_phase(self, job, phase, timeout=30.0):
        def check():
            pods = self.job_info(job)["pods"]
            return pods and pods[-1]["phase"] == phase and pods[-1]
        return self.wait_for(check, timeout, what="job %s in phase %s" % (job, phase))
