"""The two clusters the end-to-end suite runs against, behind one face.

- "simulated": tools/simcluster, with its fault control (the `sim` fixture).
- "real": etcd, kube-apiserver and kube-controller-manager built from Debian's
  source package, with the node agent in place of a kubelet
  (tools/realcluster); the plugin runs there with its own restricted token.

Both offer what a test needs that does not depend on fault control:
the plugin's URL, CA and token, the pod scripts (`set_defaults`,
`next_script`), acting on a job's pod (`job_action`: release, finish, output,
signal), what reached the pods (`job_info`, `exec_sessions`,
`attach_sessions`), reads of the Kubernetes API (`get`) and a restart of the
API server. The pod-script keys are the simulated cluster's (see its README).
"""

import json
import ssl
import urllib.error
import urllib.request

from simcluster.control import SimCluster

PODS = "/api/v1/namespaces/quarvel/pods"

# Pods that run for fractions of a second.
FAST_PODS = dict(scheduleSeconds=0.01, pendingSeconds=0.05, outputInterval=0.02, runSeconds=0.3,
                 metricsDelaySeconds=0.1, output=["hello from the pod\n"])


class E2eCluster:
    name = None
    host_ip = None

    def __init__(self, control):
        # The control API of the pods: the simulated cluster's own, or the node agent's (same paths).
        self.control = control

    # -- the plugin's view ------------------------------------------------------------------
    https_url = ca_file = token = None

    # -- pods --------------------------------------------------------------------------------
    def set_defaults(self, **script):
        return self.control.set_defaults(**script)

    def next_script(self, **script):
        return self.control.next_script(**script)

    def job_info(self, job):
        return self.control.job_info(job)

    def job_action(self, job, action, **body):
        return self.control.job_action(job, action, **body)

    def exec_sessions(self, job=None, pod=None):
        return self.control.exec_sessions(job=job, pod=pod)

    def attach_sessions(self, job=None, pod=None):
        return self.control.attach_sessions(job=job, pod=pod)

    def wait_for(self, predicate, timeout=30.0, interval=0.02, what="condition"):
        return self.control.wait_for(predicate, timeout, interval, what)

    # -- the Kubernetes API, read as an administrator -----------------------------------------
    def get(self, path):
        raise NotImplementedError

    def delete(self, path):
        """A DELETE of the cluster's Kubernetes API as its administrator (200 or 404)."""
        raise NotImplementedError

    def kube(self, method, path, body=None, content_type="application/json"):
        """A request of the Kubernetes API as an administrator: (status, parsed body)."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.https_url + path, data=data, method=method,
                                         headers={"Authorization": "Bearer " + self.admin_token})
        if data is not None:
            request.add_header("Content-Type", content_type)
        context = ssl.create_default_context(cafile=self.ca_file)
        try:
            with urllib.request.urlopen(request, context=context, timeout=10) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def restart_api_server(self, logs_forbidden_until=None):
        """Restarts the API server. With `logs_forbidden_until`, the restarted server refuses the
        plugin's log reads with 403 Forbidden, as one that has not loaded the plugin's roles yet,
        until `logs_forbidden_until()` holds."""
        raise NotImplementedError

    def cut_log_reads(self, job, meanwhile):
        """Cuts the open log reads of the job's pod and calls `meanwhile()` before any read can
        start again."""
        raise NotImplementedError


class SimulatedE2eCluster(E2eCluster):
    name = "simulated"
    host_ip = "10.0.0.11"

    def __init__(self, sim):
        E2eCluster.__init__(self, sim)
        self.sim = sim
        self.https_url = sim.https_url
        self.ca_file = sim.ca_file
        self.token = sim.token
        self.admin_token = sim.token

    def reset(self):
        self.sim.reset()
        self.sim.set_defaults(**FAST_PODS)

    def get(self, path):
        context = ssl.create_default_context(cafile=self.ca_file)
        request = urllib.request.Request(self.https_url + path, headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(request, context=context, timeout=10) as response:
            return json.loads(response.read())

    def delete(self, path):
        status, body = self.sim.kube("DELETE", path)
        assert status in (200, 404), (status, body)

    def restart_api_server(self, logs_forbidden_until=None):
        # The simulated cluster keeps its objects only in its process: a restart is played as the
        # server going away (open streams cut, connections refused) and coming back.
        self.sim.stream_fault(stream="watch", action="abort")
        self.sim.stream_fault(stream="log", action="abort")
        self.sim.fault(path="/", action="reset", count=3)
        # Then, its roles not loaded yet, it refuses the first list or watch of the pods; the faults
        # go in their order.
        self.sim.fault(path=PODS, match="exact", action="status", status=403)
        if logs_forbidden_until is not None:
            self.sim.fault(path=PODS + "/", match="prefix", query="follow", action="status", status=403,
                           count=1000)
            self.sim.wait_for(logs_forbidden_until, timeout=30, what="a log read forbidden")
            self.sim.clear_faults()

    def cut_log_reads(self, job, meanwhile):
        self.sim.fault(path="/api/v1/namespaces/quarvel/pods/", match="prefix", query="follow", action="hold")
        self.sim.stream_fault(stream="log", action="abort")
        self.sim.wait_for(lambda: self.sim.held() == 1, timeout=10, what="the log read again")
        meanwhile()
        self.sim.release_held()


class RealE2eCluster(E2eCluster):
    name = "real"
    host_ip = "127.0.0.1"

    def __init__(self, real):
        E2eCluster.__init__(self, SimCluster({"control_url": real.control_url}))
        self.real = real
        self.https_url = real.https_url
        self.ca_file = real.ca_file
        self.token = real.token
        self.admin_token = real.admin_token

    def reset(self):
        self.control.reset()
        self.real.clear_namespace()
        self.control.set_defaults(**FAST_PODS)

    def get(self, path):
        return self.real.get(path)

    def delete(self, path):
        self.real.api("DELETE", path, ok=(200, 404))

    def restart_api_server(self, logs_forbidden_until=None):
        if logs_forbidden_until is None:
            self.real.restart_api_server()
            return
        # The plugin's Role loses its right to read logs (reads open now stay open) and gets it
        # back once the restarted server has refused one.
        path = "/apis/rbac.authorization.k8s.io/v1/namespaces/quarvel/roles/quarvel-vorlent"
        role = self.real.get(path)
        rules = role["rules"]
        role["rules"] = [r for r in rules if "pods/log" not in r.get("resources", [])]
        assert len(role["rules"]) < len(rules), rules
        self.real.api("PUT", path, role)
        try:
            self.real.restart_api_server()
            self.wait_for(logs_forbidden_until, timeout=60, what="a log read forbidden")
        finally:
            role = self.real.get(path)
            role["rules"] = rules
            self.real.api("PUT", path, role)

    def cut_log_reads(self, job, meanwhile):
        # As a kubelet's restart: the API server passes the cut on.
        self.control.job_action(job, "cutlogs")
        try:
            meanwhile()
        finally:
            self.control.job_action(job, "resumelogs")

