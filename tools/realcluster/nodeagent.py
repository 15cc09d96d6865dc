"""A node agent in place of a kubelet, for the real test cluster.

It registers one Ready node, binds every pod of the namespace to it, runs each
pod as a scripted program (the simulated cluster's pod model) and reports the
pod's status to the API server as a kubelet would. It serves, over HTTPS, what
the API server proxies to a kubelet: container logs (written as a container
runtime writes them, read through the kubelet's own code: nodelogs.py), exec
and attach as websocket upgrades in the channel framing, and, for an
APIService, the pod metrics of metrics.k8s.io. A small control API (plain
HTTP, the simulated cluster's /_sim/ paths) lets tests script pods and read
what reached them; the job actions "cutlogs" and "resumelogs" cut a pod's open
log reads as a kubelet's restart does and hold the next ones until resumed,
"endlogs" ends each open read cleanly after a number of body bytes, and
"logerror" makes the next reads answer the kubelet's error in their body.

A pod's script is, in this order: the next script queued through the control
API (taken by the first pod of the next new Job), else what its command says:
`sh -c "echo TEXT; printf FORMAT; sleep SECONDS; exit CODE"` gives output (a
printf writes no line feed of its own), a run time and an exit code. An image whose name holds
"unpullable" is never pulled (the pod stays Pending with ErrImagePull /
ImagePullBackOff, script key "imagePull": "never"); one whose name holds
"nobash" has no /bin/bash (script key "programs": the programs the image has),
so an exec of bash fails on the error channel as a container runtime reports
it.

Run: /usr/bin/python3 -m realcluster.nodeagent --api-url URL --token-file F
--ca-file CA --cert C --key K --kubelet-port N --control-port N
--log-dir DIR --kubelet-logs PROGRAM
"""

import argparse
import asyncio
import copy
import json
import os
import shlex
import signal
import ssl
import sys
import time

import aiohttp
from aiohttp import web

from simcluster import podlog
from simcluster.expansion import expanded_container as expand_container
from simcluster.cluster import DEFAULT_SCRIPT, SIGNALS, PodRun, Script
from simcluster.objects import now_ts
from simcluster.pidns import split_plugin_traps
from simcluster.podstatus import KubeletReports
from simcluster.server import SimServer

from realcluster.nodelogs import NodeLogs, check_script

NODE = "quarvel-node"
NAMESPACE = "quarvel"

# What an image "without bash" has (busybox): a POSIX shell and its tools.
NOBASH_PROGRAMS = ("sh", "echo", "true", "false", "kill", "sleep", "cat")

NODE_DEFAULTS = dict(DEFAULT_SCRIPT, scheduleSeconds=0.0, nodeName=NODE, hostIP="127.0.0.1", output=[],
                     runSeconds=0.0, outputInterval=0.0)


def printf_text(form):
    """What printf writes for a format without arguments: its escapes and "%%" read, no line feed
    of its own."""
    escapes = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}
    out, i = [], 0
    while i < len(form):
        c = form[i]
        if c == "\\" and i + 1 < len(form) and form[i + 1] in escapes:
            out.append(escapes[form[i + 1]])
            i += 2
        elif c == "%" and form[i + 1:i + 2] == "%":
            out.append("%")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def script_from_command(container):
    """The script that a container's shell command line describes, as the kubelet runs it (its
    command and args expanded)."""
    container = expand_container(container)
    words = list(container.get("command") or []) + list(container.get("args") or [])
    text = ""
    if len(words) >= 3 and words[0].rsplit("/", 1)[-1] in ("sh", "bash") and words[1] == "-c":
        text = words[2]
    elif words:
        text = " ".join(shlex.quote(w) for w in words)
    # The plugin's traps (of a stop's SIGTERM) before the text do nothing to a run.
    text = split_plugin_traps(text)[1]
    script = {"output": [], "runSeconds": 0.0}
    pending = 0.0
    for statement in text.replace("\n", ";").split(";"):
        try:
            parts = shlex.split(statement)
        except ValueError:
            continue
        if not parts:
            continue
        if parts[0] == "echo":
            script["output"].append({"after": pending, "text": " ".join(parts[1:]) + "\n"})
            pending = 0.0
        elif parts[0] == "printf" and len(parts) > 1:
            script["output"].append({"after": pending, "text": printf_text(parts[1])})
            pending = 0.0
        elif parts[0] == "sleep" and len(parts) > 1:
            try:
                seconds = float(parts[1])
            except ValueError:
                seconds = 0.0
            if seconds != seconds or seconds > 3600.0:
                seconds = 3600.0      # "infinity": until the control API ends it
            pending += seconds
        elif parts[0] == "exit" and len(parts) > 1 and parts[1].isdigit():
            script["exitCode"] = int(parts[1])
            break
    script["runSeconds"] = pending
    return script


class NodeAgent(KubeletReports):
    # Kubernetes 1.20 lists no condition before "Initialized".
    LEADING_CONDITIONS = ()
    # The pod model's websocket sessions, shell lines, metrics and control actions are the
    # simulated cluster's own.
    _receive_stdin = SimServer._receive_stdin
    _sim_exec_session = SimServer._exec_session
    _until_client_gone = SimServer._until_client_gone
    _shell_line = SimServer._shell_line
    _wait_terminated = SimServer._wait_terminated
    _attach_session = SimServer._attach_session
    _forward_output = SimServer._forward_output
    _pod_metrics = SimServer._pod_metrics
    _run_info = SimServer._run_info
    _pod_action = SimServer._pod_action
    _node_action = staticmethod(SimServer._node_action)
    _filter_sessions = SimServer._filter_sessions
    _open_session = SimServer._open_session
    _stream_start_delay = staticmethod(SimServer._stream_start_delay)

    def __init__(self, api_url, token, ca_file, kubelet_port, logs=None):
        self.api_url = api_url.rstrip("/")
        self.token = token
        self.namespace = NAMESPACE
        self.kubelet_port = kubelet_port
        self.ssl = ssl.create_default_context(cafile=ca_file)
        self.session = None
        self.runs = {}               # pod name -> PodRun
        self.uids = {}               # pod name -> uid of the pod its run belongs to
        self.defaults = dict(NODE_DEFAULTS)
        self.next_scripts = []
        self.job_scripts = {}        # job name -> queued script taken by its first pod
        self.job_overrides = {}      # job name -> script keys set through the control API (PUT .../script)
        self.unbound = {}            # pod name -> (pod, job) kept without a node (bindDelay) until bound
        self.exec_sessions = []
        self.attach_sessions = []
        self.updates = {}            # pod name -> queue of status updates, sent in order
        self.deleting = set()
        self.log_holds = {}          # pod name -> event set when its log reads may start again
        self.node_logs = logs        # the containers' log files, and the reads of them
        self.tasks = set()
        self.cluster = self      # PodRun reports to its cluster: this agent

    # -- the API server ------------------------------------------------------------------
    async def api(self, method, path, body=None, content_type="application/json", ok=(200, 201)):
        headers = {"Authorization": "Bearer " + self.token, "Content-Type": content_type}
        data = None if body is None else json.dumps(body)
        async with self.session.request(method, self.api_url + path, data=data, headers=headers,
                                        ssl=self.ssl) as resp:
            text = await resp.text()
            if resp.status not in ok:
                raise RuntimeError("%s %s: %d %s" % (method, path, resp.status, text[:300]))
            return json.loads(text) if text else None

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    async def register_node(self):
        node = {"apiVersion": "v1", "kind": "Node",
                "metadata": {"name": NODE, "labels": {"kubernetes.io/hostname": NODE, "kubernetes.io/os": "linux",
                                                      "kubernetes.io/arch": "amd64"}},
                "spec": {},
                "status": {"capacity": {"cpu": "8", "memory": "16Gi", "pods": "110"},
                           "allocatable": {"cpu": "8", "memory": "16Gi", "pods": "110"},
                           "conditions": [{"type": "Ready", "status": "True", "reason": "KubeletReady",
                                           "message": "quarvel node agent is ready",
                                           "lastHeartbeatTime": now_ts(), "lastTransitionTime": now_ts()}],
                           "addresses": [{"type": "InternalIP", "address": "127.0.0.1"},
                                         {"type": "Hostname", "address": NODE}],
                           "daemonEndpoints": {"kubeletEndpoint": {"Port": self.kubelet_port}},
                           "nodeInfo": {"machineID": "0" * 32, "systemUUID": "0" * 32, "bootID": "0" * 32,
                                        "kernelVersion": os.uname().release, "osImage": "quarvel node agent",
                                        "containerRuntimeVersion": "quarvel://1", "kubeletVersion": "v1.20.2",
                                        "kubeProxyVersion": "v1.20.2", "operatingSystem": "linux",
                                        "architecture": "amd64"}}}
        await self.api("DELETE", "/api/v1/nodes/" + NODE, ok=(200, 404))
        await self.api("POST", "/api/v1/nodes", node)
        # A node's status is set through its status subresource.
        current = await self.api("GET", "/api/v1/nodes/" + NODE)
        current["status"] = node["status"]
        await self.api("PUT", "/api/v1/nodes/%s/status" % NODE, current)

    # -- the pod watch -------------------------------------------------------------------
    async def watch_pods(self):
        base = "/api/v1/namespaces/%s/pods" % self.namespace
        version = None
        while True:
            try:
                if version is None:
                    listing = await self.api("GET", base)
                    version = listing["metadata"]["resourceVersion"]
                    for pod in listing["items"]:
                        self.on_pod("ADDED", pod)
                headers = {"Authorization": "Bearer " + self.token}
                url = "%s%s?watch=true&resourceVersion=%s" % (self.api_url, base, version)
                async with self.session.get(url, headers=headers, ssl=self.ssl,
                                            timeout=aiohttp.ClientTimeout(total=None, sock_read=None)) as resp:
                    if resp.status != 200:
                        raise RuntimeError("watch: %d" % resp.status)
                    async for line in resp.content:
                        if not line.strip():
                            continue
                        event = json.loads(line)
                        if event["type"] == "ERROR":
                            version = None
                            break
                        version = event["object"]["metadata"].get("resourceVersion", version)
                        self.on_pod(event["type"], event["object"])
            except (aiohttp.ClientError, RuntimeError, asyncio.TimeoutError, ValueError, OSError) as e:
                print("node agent: pod watch: %s" % e, file=sys.stderr, flush=True)
                version = None
                await asyncio.sleep(0.5)

    def on_pod(self, kind, pod):
        meta = pod["metadata"]
        name = meta["name"]
        run = self.runs.get(name)
        if run is not None and self.uids.get(name) != meta.get("uid"):
            self._forget(name)
            run = None
        if kind == "DELETED":
            self.unbound.pop(name, None)
            if run is not None:
                self._forget(name)
            return
        if not pod["spec"].get("nodeName"):
            if name not in self.deleting and name not in self.unbound:
                delay = self.script_for(pod).get("bindDelay")
                if delay is None:
                    self.deleting.add(name)    # binding in flight
                    self.spawn(self.bind(pod))
                else:
                    # Left unscheduled (a full cluster) until the delay is over or "bind" comes.
                    self.unbound[name] = (pod, (meta.get("labels") or {}).get("job-name"))
                    if delay != "hold":
                        asyncio.get_event_loop().call_later(float(delay), self.bind_held, name)
            return
        if pod["spec"]["nodeName"] != NODE:
            return
        if run is None and not meta.get("deletionTimestamp"):
            self.start_pod(pod)
            run = self.runs[name]
        if meta.get("deletionTimestamp") and name not in self.deleting:
            self.deleting.add(name)
            self.spawn(self.delete_pod(name, pod))

    def bind_held(self, name):
        """Binds a pod kept without a node, if it still is."""
        held = self.unbound.pop(name, None)
        if held is not None and name not in self.deleting:
            self.deleting.add(name)
            self.spawn(self.bind(held[0]))

    def _forget(self, name):
        self.unbound.pop(name, None)
        run = self.runs.pop(name, None)
        self.uids.pop(name, None)
        self.updates.pop(name, None)
        self.deleting.discard(name)
        if run is not None:
            if run.task is not None:
                run.task.cancel()
            run.deleted = True
            run.log_event.set()
            self.node_logs.forget(run)

    async def bind(self, pod):
        name = pod["metadata"]["name"]
        binding = {"apiVersion": "v1", "kind": "Binding", "metadata": {"name": name},
                   "target": {"apiVersion": "v1", "kind": "Node", "name": NODE}}
        try:
            await self.api("POST", "/api/v1/namespaces/%s/pods/%s/binding" % (self.namespace, name), binding,
                           ok=(201, 409))
        except Exception as e:   # the pod went away first
            print("node agent: binding %s: %s" % (name, e), file=sys.stderr, flush=True)
        finally:
            self.deleting.discard(name)

    def script_for(self, pod):
        job = (pod["metadata"].get("labels") or {}).get("job-name")
        container = pod["spec"]["containers"][0]
        if job and job not in self.job_scripts:
            # The first pod of a Job takes the next queued script; the Job's later pods (the
            # replacement of a deleted or failed one) run what its first one ran.
            self.job_scripts[job] = self.next_scripts.pop(0) if self.next_scripts else None
        override = self.job_scripts.get(job) if job else None
        script = Script(self.defaults, override if override is not None else script_from_command(container))
        script.update(self.job_overrides.get(job) or {})
        image = container.get("image") or ""
        if "unpullable" in image and not script.get("imagePull"):
            script["imagePull"] = "never"
        if "nobash" in image and script.get("programs") is None:
            script["programs"] = list(NOBASH_PROGRAMS)
        return script

    def start_pod(self, pod):
        pod = copy.deepcopy(pod)
        name = pod["metadata"]["name"]
        run = PodRun(self, pod, self.script_for(pod))
        run.bind_now.set()          # bound already: the agent binds a pod before it runs it
        self.node_logs.container_log(run)
        self.runs[name] = run
        self.uids[name] = pod["metadata"].get("uid")
        self.updates[name] = asyncio.Queue()
        self.spawn(self.send_updates(name, self.updates[name]))
        if run.script.get("imagePull") == "never":
            self.pod_scheduled(run)
            run.task = self.spawn(self.pull_fails(run))
        else:
            run.start()

    async def pull_fails(self, run):
        await asyncio.sleep(float(run.script.get("pendingSeconds", 0.2)))
        image = run.container.get("image", "")
        self.pod_waiting(run, "ErrImagePull", 'rpc error: code = NotFound desc = failed to pull and unpack image '
                                              '"%s": not found' % image)
        await asyncio.sleep(0.5)
        self.pod_waiting(run, "ImagePullBackOff", 'Back-off pulling image "%s"' % image)

    def pod_waiting(self, run, reason, message=None):
        """The container stays waiting, for the reason given (an image that cannot be pulled)."""
        waiting = {"reason": reason}
        if message:
            waiting["message"] = message
        statuses = run.pod["status"].get("containerStatuses")
        if not statuses:
            self.pod_scheduled(run)
            statuses = run.pod["status"]["containerStatuses"]
        statuses[0]["state"] = {"waiting": waiting}
        self._pod_modified(run)

    async def delete_pod(self, name, pod):
        """A pod marked for deletion: its container is stopped (its preStop hook, SIGTERM, SIGKILL
        after the grace period), its end reported (143 after SIGTERM, phase Failed), then the pod is removed for
        good as the kubelet's status manager does once its status is sent: a delete with a grace
        of 0 and the pod's uid as precondition, so that a new pod of the same name is never
        removed (pkg/kubelet/status/status_manager.go, syncPod)."""
        run = self.runs.get(name)
        grace = pod["metadata"].get("deletionGracePeriodSeconds")
        if grace is None:
            grace = pod["spec"].get("terminationGracePeriodSeconds", 30)
        if run is not None and run.state == "running":
            # The kubelet runs the container's preStop hook first (only with a grace period), and
            # counts the grace period from its start.
            deadline = time.monotonic() + float(grace)
            if float(grace) > 0:
                await run.run_pre_stop()
            # The runtime's SIGTERM, to the container's own process; a process stopped by a
            # suspend keeps it pending (nothing but the hook continues it) until the SIGKILL.
            run.signal(SIGNALS["TERM"])
            while run.state != "terminated" and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            if run.state != "terminated":
                run.signal(SIGNALS["KILL"])
        elif run is not None and run.task is not None:
            run.task.cancel()
        if run is not None:
            queue = self.updates.get(name)
            if queue is not None:
                await queue.join()
        try:
            await self.api("DELETE", "/api/v1/namespaces/%s/pods/%s" % (self.namespace, name),
                           {"kind": "DeleteOptions", "apiVersion": "v1", "gracePeriodSeconds": 0,
                            "preconditions": {"uid": pod["metadata"]["uid"]}},
                           ok=(200, 404, 409))
        except Exception as e:
            print("node agent: deleting %s: %s" % (name, e), file=sys.stderr, flush=True)

    # -- status reports (called by the pod model) ---------------------------------------
    def _pod_modified(self, run):
        self.node_logs.sync(run)
        queue = self.updates.get(run.name)
        if queue is not None and not run.deleted:
            queue.put_nowait(copy.deepcopy(run.pod["status"]))

    async def send_updates(self, name, queue):
        path = "/api/v1/namespaces/%s/pods/%s/status" % (self.namespace, name)
        sent = {}
        while True:
            status = await queue.get()
            taken = 1
            # As a kubelet's status manager: a status that did not reach the API server (it was
            # restarting) is sent again, or the newest one that came meanwhile, for a minute.
            for _ in range(300):
                while not queue.empty():
                    status = queue.get_nowait()
                    taken += 1
                # What the new status lacks is deleted, as the kubelet's patch deletes it (an eviction
                # leaves no container statuses, IPs or QoS class).
                patch = dict(status, **{key: None for key in sent if key not in status})
                try:
                    await self.api("PATCH", path, {"status": patch}, content_type="application/merge-patch+json",
                                   ok=(200,))
                    sent = status
                    break
                except Exception as e:
                    print("node agent: status of %s: %s" % (name, e), file=sys.stderr, flush=True)
                    if ": 404 " in str(e):
                        break
                    await asyncio.sleep(0.2)
            for _ in range(taken):
                queue.task_done()

    def pod_scheduled(self, run):
        run.pod.setdefault("status", {})["phase"] = "Pending"
        self._container_creating(run)
        self._pod_modified(run)

    # -- the kubelet endpoint -------------------------------------------------------------
    def kubelet_app(self):
        app = web.Application()
        r = app.router
        r.add_route("GET", "/containerLogs/{ns}/{pod}/{container}", self.container_logs)
        for what in ("exec", "attach"):
            r.add_route("*", "/%s/{ns}/{pod}/{container}" % what, self.stream_handler(what))
        r.add_route("GET", "/apis/metrics.k8s.io/v1beta1", self.metrics_discovery)
        r.add_route("GET", "/apis/metrics.k8s.io/v1beta1/namespaces/{ns}/pods", self.metrics_list)
        r.add_route("GET", "/apis/metrics.k8s.io/v1beta1/namespaces/{ns}/pods/{pod}", self.metrics_get)
        r.add_route("GET", "/healthz", lambda request: web.Response(text="ok"))
        return app

    def _run_of(self, request):
        if request.match_info["ns"] != self.namespace:
            return None
        return self.runs.get(request.match_info["pod"])

    async def container_logs(self, request):
        run = self._run_of(request)
        if run is None or run.deleted:
            return web.Response(status=404, text='pods "%s" not found' % request.match_info["pod"])
        if run.state == "waiting":
            reason = run.pod["status"].get("containerStatuses", [{}])[0].get("state", {}).get("waiting", {}).get(
                "reason", "ContainerCreating")
            return web.Response(status=400, text='container "%s" in pod "%s" is waiting to start: %s' % (
                run.container["name"], run.name, reason))
        hold = self.log_holds.get(run.name)
        if hold is not None:
            await hold.wait()
        return await self.node_logs.serve(request, run, web)

    def stream_handler(self, what):
        async def handler(request):
            run = self._run_of(request)
            if run is None or run.deleted:
                return web.Response(status=404, text='pods "%s" not found' % request.match_info["pod"])
            q = request.query
            truthy = ("true", "1", "True")
            flags = {"stdin": q.get("input", q.get("stdin")) in truthy,
                     "stdout": q.get("output", q.get("stdout")) in truthy,
                     "stderr": q.get("error", q.get("stderr")) in truthy, "tty": q.get("tty") in truthy}
            command = q.getall("command", [])
            if run.state != "running":
                return web.Response(status=400, text='container not running (%s)' % run.state)
            if request.headers.get("Upgrade", "").lower() != "websocket":
                return web.Response(status=400, text="websocket upgrade required")
            ws, chan, session = await self._open_session(request, what, run.pod, run, command, flags)
            if what == "exec":
                program = command[0].rsplit("/", 1)[-1] if command else ""
                available = run.script.get("programs")
                if available is not None and program not in available:
                    await chan.status(126, 'OCI runtime exec failed: exec failed: container_linux.go:370: '
                                           'starting container process caused: exec: "%s": executable file not '
                                           'found in $PATH: unknown' % command[0])
                    await ws.close()
                else:
                    await self._sim_exec_session(ws, chan, run, session, command, flags, request.transport)
            else:
                await self._attach_session(ws, chan, run, session, flags)
            return ws
        return handler

    async def metrics_discovery(self, request):
        resources = [{"name": "nodes", "singularName": "", "namespaced": False, "kind": "NodeMetrics",
                      "verbs": ["get", "list"]},
                     {"name": "pods", "singularName": "", "namespaced": True, "kind": "PodMetrics",
                      "verbs": ["get", "list"]}]
        return web.json_response({"kind": "APIResourceList", "apiVersion": "v1",
                                  "groupVersion": "metrics.k8s.io/v1beta1", "resources": resources})

    def _not_found(self, name):
        return web.json_response({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                                  "message": 'podmetrics.metrics.k8s.io "%s" not found' % name,
                                  "reason": "NotFound",
                                  "details": {"name": name, "group": "metrics.k8s.io", "kind": "pods"},
                                  "code": 404}, status=404)

    async def metrics_get(self, request):
        run = self._run_of(request)
        if run is None or run.deleted or not run.metrics_ready():
            return self._not_found(request.match_info["pod"])
        return web.json_response(self._pod_metrics(run))

    async def metrics_list(self, request):
        items = []
        for name in sorted(self.runs):
            run = self.runs[name]
            if request.match_info["ns"] == self.namespace and not run.deleted and run.metrics_ready():
                m = self._pod_metrics(run)
                del m["kind"], m["apiVersion"]
                items.append(m)
        return web.json_response({"kind": "PodMetricsList", "apiVersion": "metrics.k8s.io/v1beta1",
                                  "metadata": {}, "items": items})

    # -- control API ----------------------------------------------------------------------
    def control_app(self):
        app = web.Application()
        r = app.router
        r.add_route("POST", "/_sim/reset", self.c_reset)
        r.add_route("GET", "/_sim/defaults", self.c_get_defaults)
        r.add_route("PUT", "/_sim/defaults", self.c_put_defaults)
        r.add_route("POST", "/_sim/scripts/next", self.c_next_script)
        r.add_route("GET", "/_sim/jobs/{name}", self.c_job_info)
        r.add_route("PUT", "/_sim/jobs/{name}/script", self.c_job_script)
        r.add_route("POST", "/_sim/jobs/{name}/{action}", self.c_job_action)
        r.add_route("GET", "/_sim/exec", lambda rq: web.json_response(self._filter_sessions(rq, self.exec_sessions)))
        r.add_route("GET", "/_sim/attach",
                    lambda rq: web.json_response(self._filter_sessions(rq, self.attach_sessions)))
        return app

    async def _json_body(self, request):
        raw = await request.read()
        return json.loads(raw) if raw.strip() else {}

    async def c_reset(self, request):
        for name in list(self.runs):
            self._forget(name)
        self.defaults = dict(NODE_DEFAULTS)
        self.next_scripts = []
        self.job_scripts = {}
        self.job_overrides = {}
        self.unbound = {}
        self.exec_sessions = []
        self.attach_sessions = []
        self.node_logs.reset()
        return web.json_response({"ok": True})

    async def c_get_defaults(self, request):
        return web.json_response(self.defaults)

    async def c_put_defaults(self, request):
        body = await self._json_body(request)
        try:
            check_script(dict(self.defaults, **body))
        except (TypeError, ValueError) as e:
            return web.json_response({"message": str(e)}, status=400)
        self.defaults.update(body)
        return web.json_response(self.defaults)

    async def c_next_script(self, request):
        body = await self._json_body(request)
        scripts = body if isinstance(body, list) else [body]
        try:
            for script in scripts:
                check_script(dict(self.defaults, **script))
        except (TypeError, ValueError) as e:
            return web.json_response({"message": str(e)}, status=400)
        self.next_scripts.extend(scripts)
        return web.json_response({"queued": len(self.next_scripts)})

    def _job_runs(self, name):
        return [r for r in self.runs.values() if (r.pod["metadata"].get("labels") or {}).get("job-name") == name]

    async def c_job_info(self, request):
        name = request.match_info["name"]
        job = await self.api("GET", "/apis/batch/v1/namespaces/%s/jobs/%s" % (self.namespace, name), ok=(200, 404))
        exists = bool(job) and job.get("kind") == "Job"
        return web.json_response({"exists": exists, "pods": [self._run_info(r) for r in self._job_runs(name)]})

    async def c_job_script(self, request):
        """Script keys for the job's pods to come (and merged into its running ones), on top of
        the script each pod has."""
        name = request.match_info["name"]
        body = await self._json_body(request)
        self.job_overrides[name] = body
        for run in self._job_runs(name):
            run.script.update(body)
        return web.json_response({"ok": True})

    async def c_job_action(self, request):
        if request.match_info["action"] == "bind":
            # The job's pods kept without a node are bound now.
            held = [pod for pod, (_, job) in list(self.unbound.items()) if job == request.match_info["name"]]
            for pod in held:
                self.bind_held(pod)
            if held:
                return web.json_response({"bound": held})
        runs = [r for r in self._job_runs(request.match_info["name"]) if not r.deleted]
        if not runs:
            return web.json_response({"message": "job has no pods"}, status=404)
        run = runs[-1]
        action = request.match_info["action"]
        if action == "cutlogs":
            # The pod's open log reads are cut and new ones wait for "resumelogs".
            self.log_holds.setdefault(run.name, asyncio.Event())
            self.node_logs.cut(run)
            return web.json_response(self._run_info(run))
        if action == "chmod":
            await self.node_logs.chmod(run)
            return web.json_response(self._run_info(run))
        if action in ("endlogs", "logerror", "rotate"):
            body = await self._json_body(request)
            if action == "rotate":
                seconds = body.get("reopenSeconds")
                if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))
                                            or not 0 <= seconds <= 60):
                    return web.json_response({"message": '"reopenSeconds" must be from 0 to 60'}, status=400)
                rotation = body.get("rotation")
                if rotation not in (None,) + podlog.ROTATIONS:
                    return web.json_response({"message": '"rotation" must be one of %s'
                                              % ", ".join(podlog.ROTATIONS)}, status=400)
                await self.node_logs.rotate(run, rotation, seconds)
            elif action == "endlogs":
                count = body.get("bytes")
                if isinstance(count, bool) or not isinstance(count, int) or count < 0:
                    return web.json_response({"message": 'endlogs needs "bytes": a count of bytes'}, status=400)
                return web.json_response({"applied": self.node_logs.end_reads(runs, count)})
            else:
                text, reads = body.get("text"), body.get("reads", 1)
                if (text is not None and not isinstance(text, str)) or isinstance(reads, bool) \
                        or not isinstance(reads, int):
                    return web.json_response({"message": 'logerror takes "text" (a string) and "reads" (a count)'},
                                             status=400)
                self.node_logs.add_errors(request.match_info["name"], text, reads)
                return web.json_response({"reads": max(reads, 0)})
            return web.json_response(self._run_info(run))
        if action == "resumelogs":
            hold = self.log_holds.pop(run.name, None)
            if hold is not None:
                hold.set()
            return web.json_response(self._run_info(run))
        return await self._pod_action(request, run)


async def serve(args):
    with open(args.token_file) as f:
        token = f.read().strip()
    logs = NodeLogs(args.log_dir, args.kubelet_logs)
    logs.check()
    agent = NodeAgent(args.api_url, token, args.ca_file, args.kubelet_port, logs)
    agent.session = aiohttp.ClientSession()
    await agent.register_node()

    kubelet = web.AppRunner(agent.kubelet_app())
    await kubelet.setup()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    await web.TCPSite(kubelet, "127.0.0.1", args.kubelet_port, ssl_context=context).start()
    control = web.AppRunner(agent.control_app())
    await control.setup()
    await web.TCPSite(control, "127.0.0.1", args.control_port).start()

    watch = asyncio.ensure_future(agent.watch_pods())
    stop = asyncio.Event()
    loop = asyncio.get_event_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print("ready", flush=True)
    await stop.wait()
    watch.cancel()
    await kubelet.cleanup()
    await control.cleanup()
    await agent.session.close()


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--api-url", required=True)
    p.add_argument("--token-file", required=True)
    p.add_argument("--ca-file", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--kubelet-port", type=int, required=True)
    p.add_argument("--control-port", type=int, required=True)
    p.add_argument("--log-dir", required=True, help="where the containers' log files are kept")
    p.add_argument("--kubelet-logs", required=True, help="the kubelet's log reader (kubeletlogs, built by build.sh)")
    asyncio.run(serve(p.parse_args(argv)))


if __name__ == "__main__":
    main()
