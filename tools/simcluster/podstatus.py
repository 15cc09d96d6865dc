"""The status that a kubelet reports for a pod as its container is created, runs and ends: one
model for the simulated cluster and for the real test cluster's node agent.

A holder supplies `_pod_modified(run)`, where each change of a pod's status goes (the store, or
a status update to the API server), and `LEADING_CONDITIONS`, the conditions that its version of
Kubernetes lists before "Initialized"."""

import random
import time

from .objects import now_ts


class KubeletReports:
    LEADING_CONDITIONS = ("PodReadyToStartContainers",)

    def _pod_modified(self, run):
        raise NotImplementedError

    def _conditions(self, run, ready, reason=None):
        t = now_ts()
        old = {c["type"]: c for c in run.pod["status"].get("conditions") or []}

        def cond(ctype, ok, why=None):
            status = "True" if ok else "False"
            prev = old.get(ctype)
            c = {"type": ctype, "status": status, "lastProbeTime": None,
                 "lastTransitionTime": prev["lastTransitionTime"] if prev and prev["status"] == status else t}
            if why and not ok:
                c["reason"] = why
            return c
        return ([cond(ctype, True) for ctype in self.LEADING_CONDITIONS] +
                [cond("Initialized", True), cond("Ready", ready, reason), cond("ContainersReady", ready, reason),
                 cond("PodScheduled", True)])

    def _container_creating(self, run):
        """The status of a pod bound to its node whose container is being created (not yet
        reported)."""
        c = run.container
        status = run.pod.setdefault("status", {})
        status["conditions"] = self._conditions(run, False, "ContainersNotReady")
        status["hostIP"] = run.script["hostIP"]
        status["startTime"] = now_ts()
        status["containerStatuses"] = [{
            "name": c["name"], "state": {"waiting": {"reason": "ContainerCreating"}}, "lastState": {},
            "ready": False, "restartCount": 0, "image": c.get("image", ""), "imageID": "", "started": False}]

    def pod_started(self, run):
        """The container runs; False when it was not waiting (nothing changes then)."""
        if run.state != "waiting":
            return False
        run.state = "running"
        run.started_mono = time.monotonic()
        run.started_at = now_ts()
        status = run.pod["status"]
        status["phase"] = "Running"
        status["conditions"] = self._conditions(run, True)
        ip = "10.244.0.%d" % random.randint(2, 254)
        status["podIP"] = ip
        status["podIPs"] = [{"ip": ip}]
        c = run.container
        image = c.get("image", "")
        status["containerStatuses"] = [{
            "name": c["name"], "state": {"running": {"startedAt": run.started_at}}, "lastState": {},
            "ready": True, "restartCount": 0, "image": image,
            "imageID": "docker.io/library/%s@sha256:%s" % (image.split(":")[0], "0" * 64),
            "containerID": run.container_id, "started": True}]
        self._pod_modified(run)
        return True

    def pod_terminated(self, run, exit_code, reason=None):
        """The container has ended with the exit code; False when it had ended already (nothing
        changes then)."""
        if run.state == "terminated":
            return False
        run.state = "terminated"
        run.log_event.set()
        status = run.pod["status"]
        succeeded = exit_code == 0
        status["phase"] = "Succeeded" if succeeded else "Failed"
        status["conditions"] = self._conditions(run, False, "PodCompleted" if succeeded else "PodFailed")
        cs = status["containerStatuses"][0]
        cs["state"] = {"terminated": {"exitCode": exit_code, "reason": reason or ("Completed" if succeeded else "Error"),
                                      "startedAt": getattr(run, "started_at", now_ts()), "finishedAt": now_ts(),
                                      "containerID": run.container_id}}
        cs["ready"] = False
        cs["started"] = False
        self._pod_modified(run)
        return True

    def container_vanished(self, run):
        """The container could no longer be found (a node's reboot, a runtime's restart) while it
        ran: reported as the kubelet reports a container whose state became unknown after it was
        running, terminated with reason "ContainerStatusUnknown", exit code 137 and neither
        startedAt nor finishedAt (null), its restart count one up; the pod fails. False when the
        container was not running (nothing changes then)."""
        if run.state != "running":
            return False
        run.state = "terminated"
        run.log_event.set()
        status = run.pod["status"]
        status["phase"] = "Failed"
        status["conditions"] = self._conditions(run, False, "PodFailed")
        cs = status["containerStatuses"][0]
        cs["state"] = {"terminated": {"exitCode": 137, "reason": "ContainerStatusUnknown",
                                      "message": "The container could not be located when the pod was terminated",
                                      "startedAt": None, "finishedAt": None}}
        cs["ready"] = False
        cs["started"] = False
        cs["restartCount"] = cs.get("restartCount", 0) + 1
        self._pod_modified(run)
        return True

    @staticmethod
    def eviction_message(run, resource="memory", usage=None):
        """The eviction manager's message: the resource the node ran low on, and the container's
        use of it beyond its request when its use is known."""
        message = "The node was low on resource: %s. " % resource
        if usage:
            request = ((run.container.get("resources") or {}).get("requests") or {}).get(resource, "0")
            message += "Container %s was using %s, which exceeds its request of %s. " % (
                run.container["name"], usage, request)
        return message

    def pod_evicted(self, run, message):
        """The kubelet's eviction manager evicts the pod: its status becomes only what the manager
        sets (phase Failed, reason "Evicted", the message) with the start time kept and the
        conditions that are not the kubelet's (PodScheduled); the container statuses, the host and
        pod IPs and the QoS class go (the kubelet's status patch deletes what its new status lacks),
        spec.nodeName stays; the container is killed. False when the pod had ended already."""
        if run.state == "terminated":
            return False
        run.state = "terminated"
        run.log_event.set()
        old = run.pod.get("status") or {}
        status = {"phase": "Failed", "message": message, "reason": "Evicted",
                  "startTime": old.get("startTime") or now_ts()}
        scheduled = [c for c in old.get("conditions") or [] if c.get("type") == "PodScheduled"]
        if scheduled:
            status["conditions"] = scheduled
        run.pod["status"] = status
        self._pod_modified(run)
        return True
