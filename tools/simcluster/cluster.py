"""The cluster behind the API: object defaults filled in at creation, the Job
controller, and the scripted run of each pod (the kubelet's part)."""

import asyncio
import copy
import random
import sys
import time

from . import objects, pidns
from .objects import NAMESPACE, new_uid, now_ts, omit_empty, random_suffix
from .podlog import ContainerLog
from .podstatus import KubeletReports
from .store import Store

DEFAULT_SCRIPT = {
    "scheduleSeconds": 0.05,     # Pending, unscheduled, before the pod is bound to its node
    "pendingSeconds": 0.2,       # Pending with the container being created
    "output": ["Hello from the simulated cluster\n"],
    "outputInterval": 0.1,       # delay before each output piece given as a plain text
    "runSeconds": 0.5,           # least time in Running (output may make it longer)
    "exitCode": 0,
    "hold": None,                # "pending" or "running": stay there until released through the control API
    "nodeName": "simnode-0",
    "hostIP": "10.0.0.11",
    "metricsDelaySeconds": 1.0,  # metrics answer 404 until the container has run this long
    "cpu": "12345678n",
    "memory": "10240Ki",
    "window": "15.021s",         # metrics-server reports the measured interval, with a fraction
    "programs": None,            # the programs the image has (None: all the simulator knows; ["sh"]: busybox)
    "logChunkBytes": 32768,      # followed logs go out in chunks of at most this many bytes (0: one per piece)
    "termExitCode": 143,         # exit code after SIGTERM (128 + 15 unless the program traps it)
    "termSeconds": 0,            # how long a program that traps SIGTERM takes to shut down (> 0: it traps it)
    "termOutput": "",            # what it writes when it has shut down
    "echoStdin": False,          # copy what arrives on standard input into the output
    "imagePull": None,           # "never": the image is never pulled, the pod stays Pending for ever
    "execStatusDelaySeconds": 0, # an exec's final status (and its end) waits this long after its command ran
    "execCut": False,            # an exec's connection drops after its command ran: no status, no closing handshake
    "streamStartDelaySeconds": 0,  # an exec or attach sends its first message this long after it opened (a slow runtime)
    "gcSeconds": None,           # the pods of the ended Job are garbage-collected this long after its end
    "logMaxBytes": 0,            # the kubelet rotates the container's log file at this size (0: never)
    "logSplitBytes": 16384,      # the runtime cuts a longer line into partial entries of this size
    "logRotation": "reopen",     # the kubelet renames the log file, the runtime reopens it a moment later; "exchange"
    "kubeletStamps": "lines",    # timestamps=true stamps the entries that begin lines (1.26 on), or "entries": all
    "logZone": "Z",              # the runtime writes its stamps in this zone ("Z" or an offset such as "+01:00")
    "logTick": 1,                # the runtime's clock ticks in this many nanoseconds (stamps are multiples of it)
    "execHang": False,           # an exec goes silent after the upgrade (a number: the next n execs): no command, no status
    "execCutAfterStatus": False, # an exec's connection drops right after its status: no closing handshake
    "bindDelay": None,           # the pod stays unbound (no spec.nodeName) this many seconds, or "hold": until "bind"
}

# The kubelet acts on a pod's deletion this long after it (it learns of it through its watch), and
# removes a pod marked for deletion this long after it has reported its container's end.
KUBELET_REACTION_SECONDS = 0.05
KUBELET_STATUS_SECONDS = 0.05

# The Job controllers the cluster can act as: 1.20's, and a current one (1.31 on), which counts a
# pod being deleted as failed and ends a failing Job in two steps (FailureTarget, then Failed).
JOB_CONTROLLERS = ("1.20", "current")

SIGNALS = {"HUP": 1, "INT": 2, "QUIT": 3, "KILL": 9, "USR1": 10, "USR2": 12, "TERM": 15,
           "CONT": 18, "STOP": 19, "TSTP": 20}
SIGNAL_NAMES = {v: k for k, v in SIGNALS.items()}
def _merge_patch(target, change):
    """Applies a JSON merge patch (RFC 7386) to target in place."""
    for key, value in change.items():
        if value is None:
            target.pop(key, None)
        elif isinstance(value, dict) and isinstance(target.get(key), dict):
            _merge_patch(target[key], value)
        else:
            target[key] = copy.deepcopy(value)


class Script(dict):
    def __init__(self, base, override=None):
        dict.__init__(self, base)
        if override:
            self.update(override)


class PodRun:
    """One pod's container: a scripted program whose run can be held, paused
    by SIGSTOP, resumed by SIGCONT and ended by a signal or the control API."""

    def __init__(self, cluster, pod, script):
        self.cluster = cluster
        self.pod = pod
        self.name = pod["metadata"]["name"]
        self.script = script
        self.log = []                  # output pieces in order
        # the same, as the runtime keeps it and the kubelet serves it
        self.cri = ContainerLog(script.get("logMaxBytes"), script.get("logSplitBytes"), script.get("logZone"),
                                script.get("logTick"), rotation=script.get("logRotation"))
        self.log_event = asyncio.Event()
        self.state = "waiting"         # waiting, running, terminated
        self.started_mono = None
        self.run_time_before_pause = 0.0
        self.paused = False
        self.resumed = asyncio.Event()
        self.resumed.set()
        self.pause_event = asyncio.Event()
        self.pending_signals = []
        self.release = {"pending": asyncio.Event(), "running": asyncio.Event()}
        self.exec_sessions = []
        self.attach_sessions = []
        self.stdin_received = ""
        self.stdin_closed = False
        self.container_id = "containerd://" + "".join(random.choice("0123456789abcdef") for _ in range(64))
        self.task = None
        self.shutting_down = False
        self.deleted = False
        self.bind_now = asyncio.Event()   # the control action "bind": bind the pod at once

    # -- helpers -----------------------------------------------------------
    @property
    def container(self):
        return self.pod["spec"]["containers"][0]

    def running_seconds(self):
        if self.started_mono is None:
            return 0.0
        return time.monotonic() - self.started_mono

    async def sleep(self, seconds):
        remaining = max(0.0, float(seconds))
        while True:
            await self.resumed.wait()
            if remaining <= 0:
                return
            start = time.monotonic()
            self.pause_event.clear()
            try:
                await asyncio.wait_for(self.pause_event.wait(), remaining)
                remaining -= time.monotonic() - start
            except asyncio.TimeoutError:
                return

    def write(self, text, stream="stdout", back_ns=None):
        if not text or self.state != "running":
            return
        self.log.append(text)
        self.cri.append(text, stream, back_ns)
        self.log_changed()

    def log_changed(self):
        """Wakes the reads that follow the log."""
        self.log_event.set()
        self.log_event = asyncio.Event()

    # -- the run -----------------------------------------------------------
    def start(self):
        self.task = asyncio.ensure_future(self._run())

    async def _run(self):
        try:
            s = self.script
            await self.wait_for_binding()
            self.cluster.pod_scheduled(self)
            if s.get("imagePull") == "never":
                # As a kubelet whose image pull fails: ErrImagePull, then ImagePullBackOff for ever.
                await asyncio.sleep(float(s["pendingSeconds"]))
                self.cluster.pod_waiting(self, "ErrImagePull")
                await asyncio.sleep(float(s["pendingSeconds"]))
                self.cluster.pod_waiting(self, "ImagePullBackOff")
                await asyncio.Future()
            if s.get("hold") == "pending":
                await self.release["pending"].wait()
            await asyncio.sleep(float(s["pendingSeconds"]))
            self.cluster.pod_started(self)
            interval = float(s.get("outputInterval") or 0)
            for piece in s.get("output") or []:
                if isinstance(piece, dict):
                    await self.sleep(float(piece.get("after", interval)))
                    self.write(piece.get("text", ""), piece.get("stream", "stdout"), piece.get("stampBackNs"))
                else:
                    await self.sleep(interval)
                    self.write(piece)
            while True:
                ran = self.running_seconds() - self.paused_total()
                await self.sleep(max(0.0, float(s["runSeconds"]) - ran))
                if self.running_seconds() - self.paused_total() >= float(s["runSeconds"]) - 0.001:
                    break
            if s.get("hold") == "running":
                await self.release["running"].wait()
            await self.resumed.wait()
            self.cluster.pod_terminated(self, int(self.script["exitCode"]))
        except asyncio.CancelledError:
            pass

    async def wait_for_binding(self):
        """Until the pod is bound to its node: scheduleSeconds, or with bindDelay that long (a
        replacement pod left unscheduled on a full cluster), or until the action "bind"."""
        delay = self.script.get("bindDelay")
        if delay is None:
            await asyncio.sleep(float(self.script["scheduleSeconds"]))
        elif delay == "hold":
            await self.bind_now.wait()
        else:
            try:
                await asyncio.wait_for(self.bind_now.wait(), float(delay))
            except asyncio.TimeoutError:
                pass

    def vanish(self):
        """The container is gone, as after the node's reboot: the kubelet reports its state unknown."""
        if self.state != "running":
            return
        if self.task is not None:
            self.task.cancel()
        self.cluster.container_vanished(self)

    def evict(self, message):
        """The kubelet's eviction manager evicts the pod and kills its container."""
        if self.state == "terminated":
            return
        if self.task is not None:
            self.task.cancel()
        self.cluster.pod_evicted(self, message)

    _paused_total = 0.0
    _paused_since = None

    def paused_total(self):
        extra = (time.monotonic() - self._paused_since) if self._paused_since is not None else 0.0
        return self._paused_total + extra

    def finish(self, exit_code, reason=None):
        if self.state == "terminated":
            return
        if self.task is not None:
            self.task.cancel()
        if self.state == "waiting":
            self.cluster.pod_started(self)
        self.cluster.pod_terminated(self, exit_code, reason)

    def signal(self, number):
        if self.state != "running":
            return
        if number in (SIGNALS["STOP"], SIGNALS["TSTP"]):
            if not self.paused:
                self.paused = True
                self._paused_since = time.monotonic()
                self.resumed.clear()
                self.pause_event.set()
        elif number == SIGNALS["CONT"]:
            if self.paused:
                self.paused = False
                self._paused_total += time.monotonic() - self._paused_since
                self._paused_since = None
                self.resumed.set()
                pending, self.pending_signals = self.pending_signals, []
                for sig in pending:
                    self.signal(sig)
        elif number == SIGNALS["KILL"]:
            self.finish(128 + number)
        elif self.paused:
            self.pending_signals.append(number)
        elif number == SIGNALS["TERM"] and self.handles_term():
            self.shut_down(int(self.script["termExitCode"]))
        else:
            code = int(self.script.get("termExitCode", 143)) if number == SIGNALS["TERM"] else 128 + number
            self.finish(code)

    def handles_term(self):
        """A program that traps SIGTERM: it ends with another code than the signal's, or takes a
        while to shut down (and may then end with 143 all the same)."""
        return (int(self.script.get("termExitCode", 143)) != 128 + SIGNALS["TERM"] or
                float(self.script.get("termSeconds") or 0) > 0)

    def shut_down(self, exit_code):
        """The program has SIGTERM and handles it: it shuts down for termSeconds, writes termOutput
        and then the container ends with exit_code. A second SIGTERM changes nothing."""
        if self.shutting_down:
            return
        self.shutting_down = True
        if self.task is not None:
            self.task.cancel()
        self.task = asyncio.ensure_future(self._shut_down(exit_code))

    async def _shut_down(self, exit_code):
        try:
            await self.sleep(float(self.script.get("termSeconds") or 0))
            self.write(self.script.get("termOutput") or "")
            self.task = None
            self.finish(exit_code)
        except asyncio.CancelledError:
            pass

    def take_shell_outcome(self, outcome):
        """What the kernel did to the program's stand-in (pidns.Outcome) is done to the run: a stop,
        a continue, an end by a signal, signals left pending while it is stopped. The container's
        exit code is its own process's: a shell that a signal ended ends the container at once, and
        the runtime ends whatever is left of the pod (a program that is shutting down included);
        a shell that waited for the program ends the container with its own status."""
        if self.state != "running":
            return
        if outcome.container_signal:
            self.finish(128 + outcome.container_signal)
            return
        if outcome.exit_status is not None:
            # Only a SIGTERM is handled: the program shuts down, and the container ends as its own
            # process did (when it has ended) or as the program does.
            if self.paused:
                self.signal(SIGNALS["CONT"])
            self.shut_down(outcome.exit_status if outcome.container_exit is None else outcome.container_exit)
            return
        if outcome.container_exit is not None:
            if outcome.terminated == SIGNALS["TERM"] and self.handles_term():
                # A program that handles SIGTERM and ends with 143 all the same: its shell waited
                # for it, so the container ends when its shutdown has.
                if self.paused:
                    self.signal(SIGNALS["CONT"])
                self.shut_down(outcome.container_exit)
                return
            self.finish(outcome.container_exit)
            return
        if outcome.terminated:
            if self.paused:
                self.signal(SIGNALS["CONT"])
            self.signal(outcome.terminated)
            return
        if outcome.stopped and not self.paused:
            self.signal(SIGNALS["STOP"])
        elif not outcome.stopped and self.paused:
            self.signal(SIGNALS["CONT"])
        for number in outcome.pending:
            if number not in self.pending_signals:
                self.signal(number)

    async def shell_outcome(self, program, text):
        """Runs a shell line through the real shell of the image's kind (`program`: sh or bash), in
        a PID namespace beside stand-ins of the pod's processes, as it stands now (pidns.run_line);
        the caller does to the run what the kernel did (take_shell_outcome). Raises
        pidns.StandInError or OSError when the stand-ins fail."""
        layout = pidns.PodLayout(self.pod, int(self.script["termExitCode"]) if self.handles_term() else None)
        pending = list(self.pending_signals)
        paused = self.paused
        outcome = await asyncio.get_event_loop().run_in_executor(
            None, lambda: pidns.run_line(layout, program, text, paused, pending))
        return layout, outcome

    def pre_stop_line(self):
        """The container's preStop exec hook when it is a shell line: (sh or bash, the line);
        None when there is none (or it is not a shell line)."""
        hook = ((self.container.get("lifecycle") or {}).get("preStop") or {}).get("exec") or {}
        command = hook.get("command") or []
        program = command[0].rsplit("/", 1)[-1] if command else None
        if len(command) == 3 and program in ("sh", "bash") and command[1] == "-c":
            return program, command[2]
        return None

    async def run_pre_stop(self):
        """The kubelet's preStop hook, run before the container's SIGTERM on a graceful deletion
        (pkg/kubelet/kuberuntime/kuberuntime_container.go, killContainer → executePreStopHook):
        its shell line, through the model of a stop's exec. A hook that fails is only logged."""
        hook = self.pre_stop_line()
        if hook is None or self.state != "running":
            return
        program, text = hook
        if not all(pidns.is_safe_line(line) for line in text.split("\n") if line.strip()):
            print("simcluster: the preStop hook of %s is not run (not a kill line): %r" % (self.name, text),
                  file=sys.stderr, flush=True)
            return
        try:
            layout, outcome = await self.shell_outcome(program, text)
        except (pidns.StandInError, OSError) as e:
            print("simcluster: the preStop hook of %s failed: %s" % (self.name, e), file=sys.stderr, flush=True)
            return
        if outcome.timed_out:
            print("simcluster: the preStop hook of %s did not end within its bound: %s" % (self.name, layout.describe()),
                  file=sys.stderr, flush=True)
            return
        self.take_shell_outcome(outcome)

    def receive_stdin(self, data):
        if self.stdin_closed or not self.container.get("stdin"):
            return False
        self.stdin_received += data
        if self.script.get("echoStdin"):
            self.write(data)
        return True

    def metrics_ready(self):
        return (self.state == "running" and
                self.running_seconds() >= float(self.script.get("metricsDelaySeconds", 0)))


class Cluster(KubeletReports):
    def __init__(self, namespace=NAMESPACE, job_controller="1.20"):
        self.namespace = namespace
        self.default_job_controller = job_controller
        self.job_controller = job_controller
        self.failed_pods = {}           # Job uid -> uids of its pods counted failed (current controller)
        self.hold_failed = False        # a test's hold on the current controller's condition Failed
        self.store = Store()
        self.runs = {}                  # pod name -> PodRun
        self.defaults = dict(DEFAULT_SCRIPT)
        self.next_scripts = []          # scripts for the next created Jobs, in order
        self.job_scripts = {}           # job name -> script override
        self.sync_queued = set()        # Jobs whose sync by the Job controller is due
        self.finalizing = {}            # Job marked for deletion -> names of the pods it waits for
        self.api_server_ahead = 0.0     # seconds by which the API server's clock runs ahead of the node's

    # -- clocks ------------------------------------------------------------
    def api_now_ts(self, delta_seconds=0.0):
        """Now by the API server's clock, which is the control plane's (the Job controller's) too:
        it stamps an object's creation and deletion and a pod's binding. The node's clock
        (`now_ts`) gives the kubelet's times: the conditions it reports and its container's start
        and end. The API server's runs `api_server_ahead` seconds ahead of it (behind where
        negative)."""
        return now_ts(delta_seconds + self.api_server_ahead)

    # -- scripts -----------------------------------------------------------
    def script_for_job(self, name):
        """The script of a new Job's pods: its own, else the next queued one (taken at its
        creation), else the defaults."""
        if name not in self.job_scripts and self.next_scripts:
            self.job_scripts[name] = self.next_scripts.pop(0)
        return self.job_script(name)

    def job_script(self, name):
        """The script of the pods of a Job that exists: never one queued for the Jobs to come."""
        return Script(self.defaults, self.job_scripts.get(name))

    # -- creation ------------------------------------------------------------
    def _meta_defaults(self, meta):
        if not meta.get("name"):
            meta["name"] = meta["generateName"] + random_suffix()
        meta["namespace"] = self.namespace
        meta["uid"] = new_uid()
        meta["creationTimestamp"] = self.api_now_ts()
        for key in ("deletionTimestamp", "deletionGracePeriodSeconds", "resourceVersion", "selfLink"):
            meta.pop(key, None)

    def _pod_spec_defaults(self, spec, is_pod):
        spec.setdefault("restartPolicy", "Always")
        spec.setdefault("terminationGracePeriodSeconds", 30)
        spec.setdefault("dnsPolicy", "ClusterFirst")
        spec.setdefault("schedulerName", "default-scheduler")
        spec.setdefault("securityContext", {})
        if is_pod:
            spec.setdefault("serviceAccountName", "default")
            spec["serviceAccount"] = spec["serviceAccountName"]
            spec.setdefault("enableServiceLinks", True)
            spec.setdefault("preemptionPolicy", "PreemptLowerPriority")
            spec.setdefault("priority", 0)
            spec.setdefault("tolerations", [
                {"key": "node.kubernetes.io/not-ready", "operator": "Exists", "effect": "NoExecute",
                 "tolerationSeconds": 300},
                {"key": "node.kubernetes.io/unreachable", "operator": "Exists", "effect": "NoExecute",
                 "tolerationSeconds": 300}])
        for c in spec.get("containers") or []:
            c.setdefault("terminationMessagePath", "/dev/termination-log")
            c.setdefault("terminationMessagePolicy", "File")
            image = c.get("image") or ""
            tagged = ":" in image.rsplit("/", 1)[-1] and not image.endswith(":latest")
            c.setdefault("imagePullPolicy", "IfNotPresent" if tagged or "@" in image else "Always")
            c.setdefault("resources", {})
            if is_pod and c["resources"].get("limits"):
                requests = c["resources"].setdefault("requests", {})
                for k, v in c["resources"]["limits"].items():
                    requests.setdefault(k, v)
            for p in c.get("ports") or []:
                p.setdefault("protocol", "TCP")
        for v in spec.get("volumes") or []:
            if v.get("hostPath") is not None:
                v["hostPath"].setdefault("type", "")

    def create_job(self, job):
        meta = job["metadata"]
        self._meta_defaults(meta)
        meta["generation"] = 1
        uid = meta["uid"]
        spec = job.setdefault("spec", {})
        spec.setdefault("parallelism", 1)
        spec.setdefault("completions", 1)
        spec.setdefault("backoffLimit", 6)
        spec.setdefault("completionMode", "NonIndexed")
        spec.setdefault("suspend", False)
        labels = {"batch.kubernetes.io/controller-uid": uid, "batch.kubernetes.io/job-name": meta["name"],
                  "controller-uid": uid, "job-name": meta["name"]}
        spec["selector"] = {"matchLabels": {"batch.kubernetes.io/controller-uid": uid}}
        tmeta = spec.setdefault("template", {}).setdefault("metadata", {})
        tmeta.setdefault("creationTimestamp", None)
        tmeta.setdefault("labels", {}).update(labels)
        if not meta.get("labels"):
            meta["labels"] = dict(labels)
        self._pod_spec_defaults(spec["template"].setdefault("spec", {}), False)
        job["status"] = {}
        job = omit_empty(job)
        job["spec"]["template"]["metadata"]["creationTimestamp"] = None
        self.store.add("jobs", job)
        self.script_for_job(meta["name"])
        self.enqueue_job(meta["name"])
        return job

    def create_pod(self, pod, script=None):
        meta = pod["metadata"]
        self._meta_defaults(meta)
        spec = pod.setdefault("spec", {})
        self._pod_spec_defaults(spec, True)
        limits = (spec.get("containers") or [{}])[0].get("resources", {}).get("limits") or {}
        qos = "Guaranteed" if "cpu" in limits and "memory" in limits else ("Burstable" if limits else "BestEffort")
        pod["status"] = {"phase": "Pending", "qosClass": qos}
        pod = omit_empty(pod)
        self.store.add("pods", pod)
        run = PodRun(self, pod, script or Script(self.defaults))
        self.runs[meta["name"]] = run
        run.start()
        return pod

    def create_service(self, svc):
        meta = svc["metadata"]
        self._meta_defaults(meta)
        spec = svc.setdefault("spec", {})
        spec.setdefault("type", "ClusterIP")
        if spec.get("clusterIP") in (None, ""):
            spec["clusterIP"] = "10.96.%d.%d" % (random.randint(0, 255), random.randint(1, 254))
        spec["clusterIPs"] = [spec["clusterIP"]]
        spec.setdefault("sessionAffinity", "None")
        spec.setdefault("ipFamilies", ["IPv4"])
        spec.setdefault("ipFamilyPolicy", "SingleStack")
        spec.setdefault("internalTrafficPolicy", "Cluster")
        if spec["type"] in ("NodePort", "LoadBalancer"):
            spec.setdefault("externalTrafficPolicy", "Cluster")
        for p in spec.get("ports") or []:
            p.setdefault("protocol", "TCP")
            if not p.get("targetPort"):
                p["targetPort"] = p["port"]
            if spec["type"] in ("NodePort", "LoadBalancer") and not p.get("nodePort"):
                p["nodePort"] = self.allocate_node_port()
        svc["status"] = {"loadBalancer": {}}
        svc = omit_empty(svc)
        self.store.add("services", svc)
        return svc

    def node_port_taken(self, port):
        return any(p.get("nodePort") == port
                   for s in self.store.items("services") for p in s["spec"].get("ports") or [])

    def allocate_node_port(self):
        free = [p for p in range(30000, 32768) if not self.node_port_taken(p)]
        return random.choice(free)

    # -- the kubelet's reports ---------------------------------------------
    def _pod_modified(self, run):
        if not run.deleted:
            self.store.modify("pods", run.pod)
            self._pod_changed(run.pod)

    def pod_scheduled(self, run):
        pod = run.pod
        # The scheduler binds a pod made without a node, and the API server's binding adds the
        # condition under its own clock (setPodHostAndAnnotations → UpdatePodCondition); a pod that
        # names its node is never bound, and the kubelet's first status adds it under the node's.
        named = bool(pod["spec"].get("nodeName"))
        pod["spec"]["nodeName"] = pod["spec"].get("nodeName") or run.script["nodeName"]
        pod["status"]["conditions"] = [{"type": "PodScheduled", "status": "True", "lastProbeTime": None,
                                        "lastTransitionTime": now_ts() if named else self.api_now_ts()}]
        self._pod_modified(run)
        self._container_creating(run)
        pod["status"]["hostIPs"] = [{"ip": run.script["hostIP"]}]
        self._pod_modified(run)

    def pod_waiting(self, run, reason):
        if run.state != "waiting":
            return
        image = run.container.get("image", "")
        messages = {"ErrImagePull": 'failed to pull and unpack image "%s": not found' % image,
                    "ImagePullBackOff": 'Back-off pulling image "%s"' % image}
        cs = run.pod["status"]["containerStatuses"][0]
        cs["state"] = {"waiting": {"reason": reason, "message": messages.get(reason, reason)}}
        self._pod_modified(run)

    def pod_terminated(self, run, exit_code, reason=None):
        if KubeletReports.pod_terminated(self, run, exit_code, reason):
            self._ended_while_deleting(run)

    def container_vanished(self, run):
        if KubeletReports.container_vanished(self, run):
            self._ended_while_deleting(run)

    def pod_evicted(self, run, message):
        if KubeletReports.pod_evicted(self, run, message):
            self._ended_while_deleting(run)

    def _ended_while_deleting(self, run):
        """The container of a pod marked for deletion has ended and its status is reported: the
        kubelet's status manager removes the pod (its delete with grace 0) right after that report
        (pkg/kubelet/status/status_manager.go, syncPod and canBeDeleted)."""
        if not run.deleted and run.pod["metadata"].get("deletionTimestamp"):
            asyncio.get_event_loop().call_later(KUBELET_STATUS_SECONDS, self._remove_terminated, run)

    def _remove_terminated(self, run):
        if not run.deleted and self.store.get("pods", run.name) is run.pod:
            self._remove_pod(run.pod)

    # -- the Job controller, as 1.20's pkg/controller/job/job_controller.go -----------------
    def _owner_job(self, pod):
        for ref in pod["metadata"].get("ownerReferences") or []:
            if ref.get("kind") == "Job" and ref.get("controller"):
                job = self.store.get("jobs", ref["name"])
                if job is not None and job["metadata"]["uid"] == ref["uid"]:
                    return job
        return None

    def _pod_changed(self, pod):
        """A change of a pod (its status, its deletion time stamp, its removal) wakes the Job
        controller for the pod's Job (addPod, updatePod, deletePod). A current controller tracks
        the Job's pods with a finalizer, so that it sees every pod's end before the pod goes: a
        pod counted failed then stays counted."""
        job = self._owner_job(pod)
        if job is not None:
            if self.job_controller == "current" and self.is_pod_failed(pod):
                self.failed_pods.setdefault(job["metadata"]["uid"], set()).add(pod["metadata"]["uid"])
            self.enqueue_job(job["metadata"]["name"])

    @staticmethod
    def is_pod_failed(pod):
        """isPodFailed of a current controller, for a Job without a podFailurePolicy or a
        podReplacementPolicy of Failed: a pod that failed, or that is being deleted and has not
        succeeded."""
        phase = pod["status"].get("phase")
        return phase == "Failed" or (bool(pod["metadata"].get("deletionTimestamp")) and phase != "Succeeded")

    @staticmethod
    def is_pod_terminating(pod):
        """IsPodTerminating of a current controller: a pod being deleted that has not ended (one
        that has failed or succeeded counts no more, though the kubelet has yet to remove it)."""
        return bool(pod["metadata"].get("deletionTimestamp")) and pod["status"].get("phase") not in ("Succeeded", "Failed")

    def enqueue_job(self, name):
        if name not in self.sync_queued:
            self.sync_queued.add(name)
            asyncio.get_event_loop().call_soon(self.sync_job, name)

    def job_pods(self, job):
        uid = job["metadata"]["uid"]
        return [p for p in self.store.items("pods")
                if any(r.get("uid") == uid and r.get("controller") for r in p["metadata"].get("ownerReferences") or [])]

    @staticmethod
    def job_finished(job):
        return any(c.get("type") in ("Complete", "Failed") and c.get("status") == "True"
                   for c in job.get("status", {}).get("conditions") or [])

    def sync_job(self, name):
        """syncJob: the active pods are those neither ended nor marked for deletion (a pod being
        deleted gracefully is replaced at once); succeeded and failed count the Job's pods that
        exist now in those phases (a force-deleted pod is counted by nobody). A failure fails the
        Job only when it is new, the Job has fewer active pods than its parallelism, and the
        failures exceed its backoffLimit: a pod that fails while its replacement runs fails no Job."""
        self.sync_queued.discard(name)
        job = self.store.get("jobs", name)
        if job is None or self.job_finished(job):
            return
        if self.job_controller == "current":
            self._sync_job_current(job)
            return
        spec, status = job["spec"], job.setdefault("status", {})
        pods = self.job_pods(job)
        active_pods = [p for p in pods if p["status"].get("phase") not in ("Succeeded", "Failed")
                       and not p["metadata"].get("deletionTimestamp")]
        active = len(active_pods)
        succeeded = sum(1 for p in pods if p["status"].get("phase") == "Succeeded")
        failed = sum(1 for p in pods if p["status"].get("phase") == "Failed")
        conditions = status.setdefault("conditions", [])
        count = len(conditions)
        started = "startTime" in status
        status.setdefault("startTime", self.api_now_ts())
        parallelism = spec.get("parallelism", 1)
        new_failure = failed > status.get("failed", 0)
        t = self.api_now_ts()
        if new_failure and active != parallelism and failed > spec.get("backoffLimit", 6):
            for pod in active_pods:
                self.delete_pod(pod["metadata"]["name"])
            failed += active
            active = 0
            conditions.append({"type": "Failed", "status": "True", "lastProbeTime": t, "lastTransitionTime": t,
                               "reason": "BackoffLimitExceeded", "message": "Job has reached the specified backoff limit"})
        else:
            active = self._run_or_complete(job, active, succeeded, t)
        if not conditions:
            del status["conditions"]
        old = (status.get("active", 0), status.get("succeeded", 0), status.get("failed", 0), count)
        if old != (active, succeeded, failed, len(conditions)) or not started:
            for key, value in (("active", active), ("succeeded", succeeded), ("failed", failed)):
                if value:
                    status[key] = value        # the Go encoder leaves out a count of 0
                else:
                    status.pop(key, None)
            self.store.modify("jobs", job)
            if self.job_finished(job):
                self._schedule_pod_gc(name)

    def _sync_job_current(self, job):
        """syncJob of a current controller (1.31 on, the Job's pods tracked with finalizers): a pod
        counts as failed once it has failed or is being deleted without having succeeded, and
        stays counted after it is gone, so that an evicted or deleted pod of a Job with
        backoffLimit 0 fails the Job rather than being replaced. A Job whose failures exceed its
        backoffLimit first gets the condition FailureTarget (its active pods are deleted, no new
        pod is made) and then Failed, with the same reason, once none of its pods is terminating
        (being deleted and not ended yet: a pod that has failed counts no more, though the kubelet
        has yet to remove it). `terminating` counts those pods."""
        name = job["metadata"]["name"]
        spec, status = job["spec"], job.setdefault("status", {})
        before = copy.deepcopy(status)
        pods = self.job_pods(job)
        counted = self.failed_pods.setdefault(job["metadata"]["uid"], set())
        counted.update(p["metadata"]["uid"] for p in pods if self.is_pod_failed(p))
        active_pods = [p for p in pods if p["status"].get("phase") not in ("Succeeded", "Failed")
                       and not p["metadata"].get("deletionTimestamp")]
        active = len(active_pods)
        succeeded = sum(1 for p in pods if p["status"].get("phase") == "Succeeded")
        conditions = status.setdefault("conditions", [])
        status.setdefault("startTime", self.api_now_ts())
        t = self.api_now_ts()
        target = next((c for c in conditions if c.get("type") == "FailureTarget" and c.get("status") == "True"), None)
        if target is None and len(counted) > spec.get("backoffLimit", 6):
            target = {"type": "FailureTarget", "status": "True", "lastProbeTime": t, "lastTransitionTime": t,
                      "reason": "BackoffLimitExceeded", "message": "Job has reached the specified backoff limit"}
            conditions.append(target)
        if target is not None:
            for pod in active_pods:
                self.delete_pod(pod["metadata"]["name"])
            active = 0
            pods = self.job_pods(job)
            if not self.hold_failed and not any(self.is_pod_terminating(p) for p in pods):
                conditions.append({"type": "Failed", "status": "True", "lastProbeTime": t, "lastTransitionTime": t,
                                   "reason": target.get("reason"), "message": target.get("message")})
        else:
            active = self._run_or_complete(job, active, succeeded, t)
        if not conditions:
            del status["conditions"]
        terminating = sum(1 for p in pods if self.is_pod_terminating(p))
        for key, value in (("active", active), ("succeeded", succeeded), ("failed", len(counted)),
                           ("terminating", terminating)):
            if value:
                status[key] = value        # the Go encoder leaves out a count of 0
            else:
                status.pop(key, None)
        if status != before:
            self.store.modify("jobs", job)
            if self.job_finished(job):
                self._schedule_pod_gc(name)

    def _run_or_complete(self, job, active, succeeded, t):
        """A Job that has not failed: new pods where too few are active (none for a Job marked for
        deletion), the condition Complete once enough pods have succeeded; the count of active
        pods afterwards."""
        if not job["metadata"].get("deletionTimestamp"):
            active = self._manage_job(job, active, succeeded)
        if succeeded >= job["spec"].get("completions", 1):
            job["status"]["conditions"].append({"type": "Complete", "status": "True", "lastProbeTime": t,
                                                "lastTransitionTime": t})
            job["status"]["completionTime"] = t
        return active

    def _manage_job(self, job, active, succeeded):
        """manageJob: as many active pods as the parallelism, never more than the completions still
        wanted; the count of active pods afterwards."""
        spec = job["spec"]
        want = min(spec.get("completions", 1) - succeeded, spec.get("parallelism", 1))
        for _ in range(max(0, want - active)):
            self._start_job_pod(job)
            active += 1
        return active

    def _start_job_pod(self, job):
        """A pod from the Job's template (CreatePodsWithControllerRef): its labels and annotations,
        the name the Job's name and a random suffix, the Job as its controller."""
        job_name = job["metadata"]["name"]
        template = copy.deepcopy(job["spec"]["template"])
        tmeta = template.get("metadata") or {}
        pod = {"apiVersion": "v1", "kind": "Pod",
               "metadata": {"generateName": job_name + "-",
                            "labels": dict(tmeta.get("labels") or {}),
                            "annotations": dict(tmeta.get("annotations") or {}),
                            "ownerReferences": [{"apiVersion": "batch/v1", "kind": "Job", "name": job_name,
                                                 "uid": job["metadata"]["uid"], "controller": True,
                                                 "blockOwnerDeletion": True}]},
               "spec": template.get("spec") or {}}
        self.create_pod(pod, self.job_script(job_name))

    def _schedule_pod_gc(self, job_name):
        """The pod garbage collector (or a TTL controller) removes the pods of a finished Job
        `gcSeconds` after its end; the Job keeps its status."""
        seconds = self.job_script(job_name).get("gcSeconds")
        if seconds is None:
            return
        asyncio.get_event_loop().call_later(float(seconds), self.collect_job_pods, job_name)

    def collect_job_pods(self, job_name):
        """Deletes the job's pods that have ended, as the pod garbage collector does."""
        collected = []
        for name, run in list(self.runs.items()):
            if run.deleted or run.state != "terminated":
                continue
            if (run.pod["metadata"].get("labels") or {}).get("job-name") != job_name:
                continue
            self.delete_pod(name, 0)
            collected.append(name)
        return collected

    # -- deletion -------------------------------------------------------------
    def delete_pod(self, name, grace=None):
        """A pod's deletion as the API server makes it (pkg/registry/core/pod/strategy.go,
        CheckGracefulDelete; apiserver's rest.BeforeDelete and Store.Delete): the grace period is
        the one asked for, else the pod's terminationGracePeriodSeconds, and 0 for a pod without
        a node or one that has ended. The pod is first written with its deletionTimestamp and
        deletionGracePeriodSeconds (MODIFIED); with a grace of 0 it is then removed at once
        (DELETED) and the kubelet kills its container without a report; else the kubelet sends
        SIGTERM, SIGKILL after the grace, reports the container's end and removes the pod. A pod
        marked already can only have its grace shortened."""
        pod = self.store.get("pods", name)
        if pod is None:
            return None
        meta = pod["metadata"]
        if grace is None:
            grace = pod["spec"].get("terminationGracePeriodSeconds", 30)
        if not pod["spec"].get("nodeName") or pod["status"].get("phase") in ("Succeeded", "Failed"):
            grace = 0
        if meta.get("deletionTimestamp"):
            current = meta.get("deletionGracePeriodSeconds")
            if current and grace < current:
                self._remove_pod(pod) if grace == 0 else self._mark_deleted(pod, grace)
            elif not current:
                self._final_delete(self.runs.get(name), name)
            return copy.deepcopy(pod)
        self._mark_deleted(pod, grace)
        result = copy.deepcopy(pod)
        if grace == 0:
            self._final_delete(self.runs.get(name), name)
        else:
            run = self.runs.get(name)
            asyncio.get_event_loop().call_later(KUBELET_REACTION_SECONDS,
                                                lambda: asyncio.ensure_future(self._kubelet_kill(run, grace)))
        return result

    def _mark_deleted(self, pod, grace):
        pod["metadata"]["deletionTimestamp"] = self.api_now_ts(grace)
        pod["metadata"]["deletionGracePeriodSeconds"] = grace
        self.store.modify("pods", pod)
        self._pod_changed(pod)

    def _remove_pod(self, pod):
        """The delete with grace 0 of a pod marked for deletion with a longer grace: its grace is
        shortened (MODIFIED), then it goes (DELETED)."""
        self._mark_deleted(pod, 0)
        self._final_delete(self.runs.get(pod["metadata"]["name"]), pod["metadata"]["name"])

    async def _kubelet_kill(self, run, grace):
        """The kubelet's killPod for a pod marked for deletion: the container's preStop hook, then
        the runtime's SIGTERM to the container's own process, SIGKILL after the grace period
        (counted from the hook's start); a container that is not running (never started, or ended)
        leaves the pod to be removed at once. Neither the kubelet nor the runtime continues a
        stopped process: a program stopped by a suspend (SIGSTOP, which the runtime knows nothing
        of) keeps the SIGTERM pending, unless the hook continues it, until the SIGKILL."""
        if run is None or run.deleted:
            return
        if run.state != "running":
            if run.task is not None:
                run.task.cancel()
            self._remove_pod(run.pod)
            return
        started = time.monotonic()
        await run.run_pre_stop()
        if run.deleted:
            return
        grace = max(0.0, grace - (time.monotonic() - started))
        run.signal(SIGNALS["TERM"])
        if run.state != "terminated":
            asyncio.get_event_loop().call_later(grace, run.signal, SIGNALS["KILL"])

    def _final_delete(self, run, name=None):
        name = name or run.name
        if run is not None:
            if run.task is not None:
                run.task.cancel()
            if run.state != "terminated":
                run.state = "terminated"
            run.deleted = True
            run.log_event.set()
        pod = self.store.get("pods", name)
        if pod is not None:
            pod["metadata"].pop("finalizers", None)
            self.store.remove("pods", name)
            self._pod_changed(pod)
        self._dependant_gone(name)

    def _dependant_gone(self, pod_name):
        """A Job marked for deletion with the finalizer "orphan" or "foregroundDeletion" stays
        readable until the garbage collector is done with its pods; here, until they are gone."""
        for job_name, pods in list(self.finalizing.items()):
            pods.discard(pod_name)
            if not pods:
                del self.finalizing[job_name]
                job = self.store.get("jobs", job_name)
                if job is not None:
                    job["metadata"].pop("finalizers", None)
                    self.store.remove("jobs", job_name)

    def evict_pod(self, name, delete_options):
        """The Eviction API of a namespace without PodDisruptionBudgets
        (pkg/registry/core/pod/storage/eviction.go): the pod is deleted with the eviction's
        DeleteOptions, as a DELETE of it would be."""
        grace = (delete_options or {}).get("gracePeriodSeconds")
        return self.delete_pod(name, None if grace is None else int(grace))

    def delete_job(self, name, propagation):
        job = self.store.get("jobs", name)
        if job is None:
            return None
        uid = job["metadata"]["uid"]
        self.job_scripts.pop(name, None)
        owned = [p for p in self.store.items("pods")
                 if any(r.get("uid") == uid for r in p["metadata"].get("ownerReferences") or [])]
        if name in self.finalizing:
            # Already marked for deletion: answered with the object as it is.
            return copy.deepcopy(job)
        if propagation in ("Orphan", "Foreground") and owned:
            # Marked for deletion and still readable, with deletionTimestamp and the finalizer,
            # until its pods are gone: orphaned pods go on running (and must be deleted on their
            # own), the pods of a foreground deletion are deleted first.
            job["metadata"]["deletionTimestamp"] = self.api_now_ts()
            job["metadata"]["deletionGracePeriodSeconds"] = 0
            job["metadata"]["finalizers"] = ["orphan" if propagation == "Orphan" else "foregroundDeletion"]
            self.finalizing[name] = {p["metadata"]["name"] for p in owned}
            self.store.modify("jobs", job)
            result = copy.deepcopy(job)
            if propagation == "Orphan":
                for pod in owned:
                    pod["metadata"].pop("ownerReferences", None)
                    self.store.modify("pods", pod)
            else:
                for pod in owned:
                    self.delete_pod(pod["metadata"]["name"])
            return result
        result = copy.deepcopy(job)
        self.store.remove("jobs", name)
        for pod in owned:
            self.delete_pod(pod["metadata"]["name"])
        return result

    def patch_object(self, resource, obj, patch):
        """A JSON merge patch; of a Job only the metadata's labels and annotations and the spec's
        mutable fields may change."""
        allowed = {"metadata": {"labels", "annotations"},
                   "spec": {"backoffLimit", "parallelism", "activeDeadlineSeconds", "suspend",
                            "ttlSecondsAfterFinished"}}
        for key, value in patch.items():
            if key in ("apiVersion", "kind"):
                continue
            if key not in allowed or not isinstance(value, dict) or set(value) - allowed[key]:
                from .validate import ApiError
                raise ApiError(422, objects.invalid(resource[:-1].capitalize(), obj["metadata"]["name"],
                                                    [("FieldValueForbidden", key, "field is immutable")]))
        _merge_patch(obj, {k: v for k, v in patch.items() if k not in ("apiVersion", "kind")})
        for key in ("labels", "annotations"):
            if obj["metadata"].get(key) == {}:
                del obj["metadata"][key]        # an empty map is left out, as the Go encoder does
        self.store.modify(resource, obj)
        return copy.deepcopy(obj)

    def patch_status(self, resource, obj, patch):
        """A JSON merge patch of the status subresource, as a controller or an operator writes it:
        only the status changes; what the patch says of anything else is ignored."""
        status = patch.get("status")
        if isinstance(status, dict):
            if not isinstance(obj.get("status"), dict):
                obj["status"] = {}
            _merge_patch(obj["status"], status)
            self.store.modify(resource, obj)
        return copy.deepcopy(obj)

    def delete_service(self, name):
        return self.store.remove("services", name)

    # -- reset ------------------------------------------------------------------
    def reset(self):
        for run in self.runs.values():
            if run.task is not None:
                run.task.cancel()
            run.deleted = True
            run.log_event.set()
        self.runs.clear()
        self.store.reset()
        self.defaults = dict(DEFAULT_SCRIPT)
        self.next_scripts = []
        self.job_scripts = {}
        self.sync_queued = set()
        self.finalizing = {}
        self.failed_pods = {}
        self.hold_failed = False
        self.job_controller = self.default_job_controller
        self.api_server_ahead = 0.0

    def set_job_controller(self, version, hold_failed=None):
        """Acts as the Job controller `version` from now on. `hold_failed` true keeps a current
        controller from adding the condition Failed after FailureTarget until it is set false
        again (a test tool: the Jobs waiting for it are synced then)."""
        self.job_controller = version
        if hold_failed is not None:
            self.hold_failed = bool(hold_failed)
            if not self.hold_failed:
                for job in self.store.items("jobs"):
                    if any(c.get("type") == "FailureTarget" for c in job.get("status", {}).get("conditions") or []):
                        self.enqueue_job(job["metadata"]["name"])
