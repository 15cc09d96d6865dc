"""The HTTP side of the simulated API server: REST for Jobs, Pods and Services,
watches, followed logs, pod metrics, exec and attach over websockets, the
bearer-token check, fault injection and the control API under /_sim/."""

import asyncio
import base64
import json
import re
import sys
import time
import uuid

from aiohttp import web, WSMsgType

from . import objects, rbac
from . import expansion, pidns
from .cluster import JOB_CONTROLLERS, SIGNALS, SIGNAL_NAMES, Cluster
from .objects import NAMESPACE, invalid, not_found, now_ts, status_body
from .podlog import ROTATIONS, LimitError, LogRead, check_script, parse_limit_bytes
from .validate import ApiError, decode, validate_job, validate_pod, validate_service

RESOURCES = {
    # resource: (kind, apiVersion, list kind, model)
    "jobs": ("Job", "batch/v1", "JobList", "V1Job"),
    "pods": ("Pod", "v1", "PodList", "V1Pod"),
    "services": ("Service", "v1", "ServiceList", "V1Service"),
}

BINARY_PROTOCOLS = ("v5.channel.k8s.io", "v4.channel.k8s.io", "channel.k8s.io")
BASE64_PROTOCOLS = ("v4.base64.channel.k8s.io", "base64.channel.k8s.io")
PUBLIC_PATHS = ("/version", "/healthz", "/livez", "/readyz")


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


# ---------------------------------------------------------------------------
# Label selectors

def parse_selector(text):
    """Returns a predicate over objects for a label selector, or raises ApiError."""
    if not text:
        return None
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    reqs = []
    for part in parts:
        part = part.strip()
        m = re.match(r"^([A-Za-z0-9./_-]+)\s*(==|=|!=)\s*([A-Za-z0-9._-]*)$", part)
        if m:
            reqs.append((m.group(2).replace("==", "="), m.group(1), m.group(3)))
            continue
        m = re.match(r"^([A-Za-z0-9./_-]+)\s+(in|notin)\s+\(([^)]*)\)$", part)
        if m:
            reqs.append((m.group(2), m.group(1), {v.strip() for v in m.group(3).split(",")}))
            continue
        m = re.match(r"^(!?)([A-Za-z0-9./_-]+)$", part)
        if m:
            reqs.append(("!" if m.group(1) else "exists", m.group(2), None))
            continue
        raise ApiError(400, status_body(400, "BadRequest",
                                        'unable to parse requirement: found \'%s\', expected: identifier' % part))

    def match(obj):
        labels = obj.get("metadata", {}).get("labels") or {}
        for op, key, value in reqs:
            have = labels.get(key)
            if op == "=" and have != value:
                return False
            if op == "!=" and have == value:
                return False
            if op == "in" and have not in value:
                return False
            if op == "notin" and have in value:
                return False
            if op == "exists" and key not in labels:
                return False
            if op == "!" and key in labels:
                return False
        return True
    return match


def parse_field_selector(text):
    if not text:
        return None
    reqs = []
    for part in text.split(","):
        m = re.match(r"^(metadata\.name|metadata\.namespace|status\.phase|spec\.nodeName)(==|=|!=)(.*)$", part)
        if not m:
            raise ApiError(400, status_body(400, "BadRequest",
                                            'field label not supported: %s' % part.split("=")[0].rstrip("!")))
        reqs.append((m.group(1), m.group(2) != "!=", m.group(3)))

    def match(obj):
        for path, equal, value in reqs:
            cur = obj
            for key in path.split("."):
                cur = (cur or {}).get(key) if isinstance(cur, dict) else None
            if ((cur or "") == value) != equal:
                return False
        return True
    return match


def both(a, b):
    if a is None:
        return b
    if b is None:
        return a
    return lambda o: a(o) and b(o)


# ---------------------------------------------------------------------------

class OpenStream:
    def __init__(self, kind, path, target):
        self.id = uuid.uuid4().hex[:8]
        self.kind = kind          # "watch" or "log"
        self.path = path
        self.target = target      # resource for a watch, pod name for a log
        self.faults = asyncio.Queue()
        self.wakeup = asyncio.Event()
        self.sent = 0             # bytes of body sent
        self.end_at = None        # a log read ends cleanly once it has sent this many bytes

    def end_after(self, count):
        self.end_at = count
        self.wakeup.set()

    def ends_now(self):
        return self.end_at is not None and self.sent >= self.end_at

    def inject(self, fault):
        self.faults.put_nowait(fault)
        self.wakeup.set()


class StreamBroken(Exception):
    pass


class SimServer:
    def __init__(self, token=None, chunk_threshold=2048, namespace=NAMESPACE, path_prefix="", rbac_rules=None,
                 job_controller="1.20"):
        self.cluster = Cluster(namespace, job_controller)
        self.namespace = namespace
        self.token = token
        # The API is served below this path only (an API server behind a proxy); "" for the root.
        self.path_prefix = path_prefix.rstrip("/")
        # With rules, requests are checked against them as an API server's RBAC does.
        self.rbac_rules = rbac_rules
        self.chunk_threshold = chunk_threshold
        self.requests = []
        self.faults = []            # request-level faults
        self.next_stream_faults = []
        self.streams = []
        self.exec_sessions = []
        self.attach_sessions = []
        self.held_requests = []     # events of requests held by a "hold" fault
        self.idle_cuts = {}         # stream kind -> seconds without data after which a proxy cuts it
        self.log_errors = {}        # job name -> the kubelet's error that its pods' next log reads answer
        self.app = web.Application(middlewares=[self.middleware], client_max_size=16 * 1024 * 1024)
        self._routes()

    # -- plumbing ------------------------------------------------------------
    def _routes(self):
        r = self._ApiRouter(self.app.router, self.path_prefix)
        ns = "/namespaces/{ns}"
        for prefix, resource in (("/apis/batch/v1", "jobs"), ("/api/v1", "pods"), ("/api/v1", "services")):
            r.add_route("GET", prefix + ns + "/" + resource, self.list_or_watch(resource))
            r.add_route("POST", prefix + ns + "/" + resource, self.create(resource))
            r.add_route("GET", prefix + ns + "/" + resource + "/{name}", self.get(resource))
            r.add_route("DELETE", prefix + ns + "/" + resource + "/{name}", self.delete(resource))
            if resource == "jobs":
                r.add_route("PATCH", prefix + ns + "/" + resource + "/{name}", self.patch(resource))
                r.add_route("PATCH", prefix + ns + "/" + resource + "/{name}/status",
                            self.patch(resource, subresource="status"))
            r.add_route("GET", prefix + "/" + resource, self.list_or_watch(resource, all_namespaces=True))
        r.add_route("GET", "/api/v1" + ns + "/pods/{name}/log", self.pod_log)
        r.add_route("POST", "/api/v1" + ns + "/pods/{name}/eviction", self.pod_eviction)
        r.add_route("*", "/api/v1" + ns + "/pods/{name}/exec", self.pod_stream("exec"))
        r.add_route("*", "/api/v1" + ns + "/pods/{name}/attach", self.pod_stream("attach"))
        r.add_route("GET", "/apis/metrics.k8s.io/v1beta1" + ns + "/pods", self.metrics_list)
        r.add_route("GET", "/apis/metrics.k8s.io/v1beta1" + ns + "/pods/{name}", self.metrics_get)
        r.add_route("GET", "/version", self.version)
        for p in ("/healthz", "/livez", "/readyz"):
            r.add_route("GET", p, self.health)
        # control API
        r = self.app.router
        r.add_route("GET", "/_sim/state", self.c_state)
        r.add_route("POST", "/_sim/reset", self.c_reset)
        r.add_route("GET", "/_sim/defaults", self.c_get_defaults)
        r.add_route("PUT", "/_sim/defaults", self.c_put_defaults)
        r.add_route("POST", "/_sim/scripts/next", self.c_next_script)
        r.add_route("DELETE", "/_sim/scripts/next", self.c_clear_next)
        r.add_route("PUT", "/_sim/jobs/{name}/script", self.c_job_script)
        r.add_route("GET", "/_sim/jobs/{name}", self.c_job_info)
        r.add_route("POST", "/_sim/jobs/{name}/{action}", self.c_job_action)
        r.add_route("GET", "/_sim/pods/{name}", self.c_pod_info)
        r.add_route("POST", "/_sim/pods/{name}/{action}", self.c_pod_action)
        r.add_route("GET", "/_sim/exec", self.c_exec)
        r.add_route("GET", "/_sim/attach", self.c_attach)
        r.add_route("GET", "/_sim/requests", self.c_requests)
        r.add_route("DELETE", "/_sim/requests", self.c_clear_requests)
        r.add_route("GET", "/_sim/faults", self.c_faults)
        r.add_route("POST", "/_sim/faults", self.c_add_fault)
        r.add_route("DELETE", "/_sim/faults", self.c_clear_faults)
        r.add_route("POST", "/_sim/faults/release", self.c_release_faults)
        r.add_route("GET", "/_sim/faults/held", self.c_held)
        r.add_route("GET", "/_sim/streams", self.c_streams)
        r.add_route("POST", "/_sim/streams/fault", self.c_stream_fault)
        r.add_route("PUT", "/_sim/streams/idlecut", self.c_idle_cut)
        r.add_route("GET", "/_sim/jobcontroller", self.c_get_job_controller)
        r.add_route("PUT", "/_sim/jobcontroller", self.c_put_job_controller)
        r.add_route("GET", "/_sim/clocks", self.c_get_clocks)
        r.add_route("PUT", "/_sim/clocks", self.c_put_clocks)
        r.add_route("*", "/{tail:.*}", self.unknown)

    class _ApiRouter:
        """Adds the API's routes below the path prefix."""

        def __init__(self, router, prefix):
            self.router, self.prefix = router, prefix

        def add_route(self, method, path, handler):
            self.router.add_route(method, self.prefix + path, handler)

    def api_path(self, request):
        """The request's path without the path prefix; None for a path outside it."""
        path = request.path
        if not self.path_prefix or path.startswith("/_sim/"):
            return path
        if path.startswith(self.path_prefix + "/"):
            return path[len(self.path_prefix):]
        return None

    def headers(self, extra=None):
        h = {"Audit-Id": str(uuid.uuid4()), "Cache-Control": "no-cache, private",
             "X-Kubernetes-Pf-Flowschema-Uid": "a1b2c3d4-0000-4000-8000-000000000001",
             "X-Kubernetes-Pf-Prioritylevel-Uid": "a1b2c3d4-0000-4000-8000-000000000002"}
        if extra:
            h.update(extra)
        return h

    async def send_json(self, request, code, obj, extra_headers=None):
        body = (compact(obj) + "\n").encode()
        headers = self.headers(extra_headers)
        headers["Content-Type"] = "application/json"
        cut = request.get("sim_cut")
        if self.chunk_threshold and len(body) >= self.chunk_threshold:
            # Like Go's net/http: a body larger than the write buffer goes out chunked.
            resp = web.StreamResponse(status=code, headers=headers)
            resp.enable_chunked_encoding()
            await resp.prepare(request)
            if cut:
                request.transport.write(b"%x\r\n" % len(body) + body[:len(body) // 2])
                request.transport.close()
                return resp
            await resp.write(body)
            await resp.write_eof()
            return resp
        if cut:
            resp = web.StreamResponse(status=code, headers=headers)
            resp.content_length = len(body)
            await resp.prepare(request)
            request.transport.write(body[:len(body) // 2])
            request.transport.close()
            return resp
        return web.Response(status=code, body=body, headers=headers)

    async def send_error(self, request, err):
        return await self.send_json(request, err.code, err.body)

    @web.middleware
    async def middleware(self, request, handler):
        path = self.api_path(request)
        if path is None:
            path = request.path
        request["sim_path"] = path
        body = await request.read() if request.can_read_body else b""
        authorized = True
        if self.token is not None and not path.startswith("/_sim/") and path not in PUBLIC_PATHS:
            authorized = request.headers.get("Authorization") == "Bearer " + self.token
        forbidden = None
        if authorized and self.rbac_rules is not None and not path.startswith("/_sim/"):
            forbidden = rbac.check(self.rbac_rules, self.namespace, request.method, path, request.query)
        if not path.startswith("/_sim/"):
            request["sim_record"] = {
                "time": time.time(), "method": request.method, "path": path, "query": request.query_string,
                "target": request.raw_path, "version": "%d.%d" % request.version,
                "tls": request.secure,
                "headers": [[k, "Bearer <redacted>" if k.lower() == "authorization" else v]
                            for k, v in ((k.decode("latin-1"), v.decode("latin-1"))
                                         for k, v in request.raw_headers)],
                "authorized": authorized, "forbidden": forbidden is not None,
                "body": body.decode("utf-8", "replace")[:65536]}
            self.requests.append(request["sim_record"])
            if len(self.requests) > 5000:
                del self.requests[:1000]
        if not authorized:
            return await self.send_json(request, 401, status_body(401, "Unauthorized", "Unauthorized"))
        if forbidden is not None:
            return await self.send_json(request, 403, status_body(403, "Forbidden", forbidden))
        if not path.startswith("/_sim/"):
            fault = self._take_fault(request)
            if fault is not None:
                resp = await self._apply_fault(request, fault)
                if resp is not None:
                    return resp
        request["sim_body"] = body
        try:
            return await handler(request)
        except ApiError as e:
            return await self.send_error(request, e)

    def _take_fault(self, request):
        for fault in self.faults:
            if fault["method"] and fault["method"] != request.method:
                continue
            p = fault["path"]
            path = request.get("sim_path", request.path)
            if fault["match"] == "exact" and path != p:
                continue
            if fault["match"] == "prefix" and not path.startswith(p):
                continue
            if fault["match"] == "regex" and not re.search(p, path):
                continue
            if fault["query"] and fault["query"] not in request.query_string:
                continue
            fault["count"] -= 1
            if fault["count"] <= 0:
                self.faults.remove(fault)
            fault["hits"] = fault.get("hits", 0) + 1
            return fault
        return None

    async def _apply_fault(self, request, fault):
        action = fault["action"]
        if action == "status":
            code = int(fault.get("status", 500))
            reasons = {400: "BadRequest", 401: "Unauthorized", 403: "Forbidden", 404: "NotFound",
                       409: "Conflict", 410: "Expired", 422: "Invalid", 429: "TooManyRequests",
                       500: "InternalError", 502: "BadGateway", 503: "ServiceUnavailable", 504: "Timeout"}
            message = fault.get("message") or ("too old resource version" if code == 410 else
                                               "Internal error occurred: injected fault")
            body = status_body(code, reasons.get(code, "Unknown"), message)
            extra = {"Retry-After": str(fault["retryAfter"])} if fault.get("retryAfter") is not None else {}
            if fault.get("body") is not None:
                raw = fault["body"].encode() if isinstance(fault["body"], str) else compact(fault["body"]).encode()
                return web.Response(status=code, body=raw,
                                    headers=self.headers(dict({"Content-Type": "application/json"}, **extra)))
            return await self.send_json(request, code, body, extra_headers=extra or None)
        if action == "stall":
            seconds = fault.get("seconds")
            if seconds is None:
                await asyncio.Future()      # until the client goes away
            await asyncio.sleep(float(seconds))
            return None
        if action == "reset":
            request.transport.abort() if hasattr(request.transport, "abort") else request.transport.close()
            raise asyncio.CancelledError()
        if action == "cut":
            request["sim_cut"] = True
            return None
        if action == "hold":
            # Held before it takes effect, until the control API releases it (or the client goes).
            event = asyncio.Event()
            self.held_requests.append(event)
            try:
                await event.wait()
            finally:
                if event in self.held_requests:
                    self.held_requests.remove(event)
            return None
        return None

    # -- REST ----------------------------------------------------------------
    def _check_ns(self, request):
        return request.match_info["ns"] == self.namespace

    def list_or_watch(self, resource, all_namespaces=False):
        kind, api_version, list_kind, _model = RESOURCES[resource]

        async def handler(request):
            q = request.query
            selector = both(parse_selector(q.get("labelSelector")), parse_field_selector(q.get("fieldSelector")))
            own = all_namespaces or self._check_ns(request)
            if q.get("watch") in ("true", "1", "True"):
                return await self.watch(request, resource, selector if own else (lambda o: False))
            items = sorted(self.cluster.store.items(resource, selector) if own else [],
                           key=lambda o: o["metadata"]["name"])
            out_items = []
            for obj in items:
                o = dict(obj)
                o.pop("kind", None)
                o.pop("apiVersion", None)
                out_items.append(o)
            return await self.send_json(request, 200, {
                "kind": list_kind, "apiVersion": api_version,
                "metadata": {"resourceVersion": str(self.cluster.store.rv)}, "items": out_items})
        return handler

    def get(self, resource):
        async def handler(request):
            name = request.match_info["name"]
            obj = self.cluster.store.get(resource, name) if self._check_ns(request) else None
            if obj is None:
                return await self.send_json(request, 404, not_found(resource, name))
            return await self.send_json(request, 200, obj)
        return handler

    async def refuse_unless_json(self, request):
        """The 415 that the API server answers to a body that is not JSON (None: it is JSON)."""
        ctype = request.headers.get("Content-Type", "")
        if ctype.split(";")[0].strip().lower() == "application/json":
            return None
        return await self.send_json(request, 415, status_body(
            415, "UnsupportedMediaType",
            '%s is unsupported media type, supported: [application/json application/yaml '
            'application/vnd.kubernetes.protobuf]' % (ctype or '""')))

    def create(self, resource):
        kind, api_version, _lk, model = RESOURCES[resource]

        async def handler(request):
            refusal = await self.refuse_unless_json(request)
            if refusal is not None:
                return refusal
            if not self._check_ns(request):
                return await self.send_json(request, 404, status_body(
                    404, "NotFound", 'namespaces "%s" not found' % request.match_info["ns"],
                    {"name": request.match_info["ns"], "kind": "namespaces"}))
            obj, unknown = decode(request["sim_body"], kind, api_version, model)
            if resource == "jobs":
                validate_job(obj, self.namespace)
            elif resource == "pods":
                validate_pod(obj, self.namespace)
            else:
                validate_service(obj, self.namespace, self.cluster.node_port_taken)
            name = obj["metadata"].get("name")
            if name and self.cluster.store.get(resource, name) is not None:
                return await self.send_json(request, 409, objects.already_exists(resource, name))
            if q_dry_run(request):
                return await self.send_json(request, 201, obj)
            if resource == "jobs":
                created = self.cluster.create_job(obj)
            elif resource == "pods":
                created = self.cluster.create_pod(obj)
            else:
                created = self.cluster.create_service(obj)
            extra = None
            if unknown:
                extra = {"Warning": ", ".join('299 - "unknown field \\"%s\\""' % u for u in unknown)}
            return await self.send_json(request, 201, created, extra)
        return handler

    def patch(self, resource, subresource=None):
        async def handler(request):
            name = request.match_info["name"]
            ctype = request.headers.get("Content-Type", "").split(";")[0].strip().lower()
            # A strategic merge patch of metadata merges as a JSON merge patch does.
            if ctype not in ("application/merge-patch+json", "application/strategic-merge-patch+json"):
                return await self.send_json(request, 415, status_body(
                    415, "UnsupportedMediaType",
                    '%s is unsupported media type, supported: [application/json-patch+json '
                    'application/merge-patch+json application/strategic-merge-patch+json '
                    'application/apply-patch+yaml]' % (ctype or '""')))
            obj = self.cluster.store.get(resource, name) if self._check_ns(request) else None
            if obj is None:
                return await self.send_json(request, 404, not_found(resource, name))
            patch = json_object_body(request, "error decoding patch", "patch is not a JSON object")
            if subresource == "status":
                result = self.cluster.patch_status(resource, obj, patch)
            else:
                result = self.cluster.patch_object(resource, obj, patch)
            return await self.send_json(request, 200, result)
        return handler

    def delete(self, resource):
        async def handler(request):
            name = request.match_info["name"]
            if not self._check_ns(request) or self.cluster.store.get(resource, name) is None:
                return await self.send_json(request, 404, not_found(resource, name))
            options = {}
            raw = request["sim_body"]
            if raw.strip():
                options = json_object_body(request, "invalid DeleteOptions", "invalid DeleteOptions")
            grace = request.query.get("gracePeriodSeconds", options.get("gracePeriodSeconds"))
            if grace is not None:
                try:
                    grace = int(grace)
                except (TypeError, ValueError):
                    raise ApiError(400, status_body(400, "BadRequest", "invalid gracePeriodSeconds"))
            propagation = request.query.get("propagationPolicy", options.get("propagationPolicy"))
            if options.get("orphanDependents") is True:
                propagation = "Orphan"
            if resource == "jobs":
                # batch/v1 Jobs orphan their pods unless told otherwise.
                result = self.cluster.delete_job(name, propagation or "Orphan")
            elif resource == "pods":
                result = self.cluster.delete_pod(name, grace)
            else:
                result = self.cluster.delete_service(name)
            return await self.send_json(request, 200, result)
        return handler

    async def pod_eviction(self, request):
        """The Eviction API of 1.20 (policy/v1beta1): the pod is deleted with the eviction's
        DeleteOptions (there are no PodDisruptionBudgets here), answered 201 with a Status of
        Success."""
        refusal = await self.refuse_unless_json(request)
        if refusal is not None:
            return refusal
        name = request.match_info["name"]
        eviction = json_object_body(request, "error decoding Eviction", "the body is not an Eviction object")
        version, kind = eviction.get("apiVersion", "policy/v1beta1"), eviction.get("kind", "Eviction")
        if (version, kind) != ("policy/v1beta1", "Eviction"):
            raise ApiError(400, status_body(400, "BadRequest", 'no kind "%s" is registered for version "%s" in '
                                            'scheme "k8s.io/kubernetes/pkg/api/legacyscheme/scheme.go:30"'
                                            % (kind, version)))
        if (eviction.get("metadata") or {}).get("name") != name:
            raise ApiError(400, status_body(400, "BadRequest", "name in URL does not match name in Eviction object"))
        if not self._check_ns(request) or self.cluster.store.get("pods", name) is None:
            return await self.send_json(request, 404, not_found("pods", name))
        options = eviction.get("deleteOptions") or {}
        if not isinstance(options, dict):
            raise ApiError(400, status_body(400, "BadRequest", "invalid DeleteOptions"))
        if not q_dry_run(request) and "All" not in (options.get("dryRun") or []):
            self.cluster.evict_pod(name, options)
        return await self.send_json(request, 201, {"kind": "Status", "apiVersion": "v1", "metadata": {},
                                                   "status": "Success", "code": 201})

    # -- watch -----------------------------------------------------------------
    async def watch(self, request, resource, selector):
        q = request.query
        rv = q.get("resourceVersion") or ""
        since = None
        if rv not in ("", "0"):
            try:
                since = int(rv)
            except ValueError:
                raise ApiError(400, status_body(400, "BadRequest", 'invalid resource version "%s"' % rv))
        timeout = q.get("timeoutSeconds")
        store = self.cluster.store
        w = store.watch(resource, selector, since)
        resp = web.StreamResponse(status=200, headers=dict(self.headers(), **{"Content-Type": "application/json"}))
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        stream = OpenStream("watch", request.path, resource)
        self._open_stream(stream)
        if w is None:
            await resp.write((compact({"type": "ERROR", "object": status_body(
                410, "Expired", "too old resource version: %d (%d)" % (since, store.oldest_rv()))}) + "\n").encode())
            await resp.write_eof()
            self.streams.remove(stream)
            return resp
        deadline = (time.monotonic() + float(timeout)) if timeout else None
        split_next = 0
        coalesce = 0
        held = []
        try:
            while True:
                fault = None
                item = None
                if not stream.faults.empty():
                    fault = stream.faults.get_nowait()
                elif not w.queue.empty():
                    item = w.queue.get_nowait()
                else:
                    stream.wakeup.clear()
                    getter = asyncio.ensure_future(w.queue.get())
                    waker = asyncio.ensure_future(stream.wakeup.wait())
                    wait_for = 0.25 if deadline is None else max(0.0, min(0.25, deadline - time.monotonic()))
                    done, _ = await asyncio.wait({getter, waker}, timeout=wait_for,
                                                 return_when=asyncio.FIRST_COMPLETED)
                    waker.cancel()
                    if getter in done:
                        item = getter.result()
                    else:
                        getter.cancel()
                        if not done:
                            if deadline is not None and time.monotonic() >= deadline:
                                break          # timeoutSeconds reached: a clean end
                            if client_gone(request):
                                raise StreamBroken()
                        continue
                if fault is not None:
                    action = fault.get("action")
                    if action == "drop":
                        break
                    if action in ("abort", "nofinal"):
                        raise StreamBroken()
                    if action == "truncate":
                        kind, obj = await w.queue.get()
                        data = (compact({"type": kind, "object": obj}) + "\n").encode()
                        request.transport.write(b"%x\r\n" % len(data) + data[:len(data) // 2])
                        raise StreamBroken()
                    if action == "split":
                        split_next = int(fault.get("pieces", 3))
                    elif action == "coalesce":
                        coalesce = int(fault.get("events", 2))
                    elif action == "garbage":
                        await resp.write(fault.get("text", "this is not json\n").encode())
                    elif action == "error":
                        code = int(fault.get("status", 410))
                        await resp.write((compact({"type": "ERROR", "object": status_body(
                            code, "Expired" if code == 410 else "InternalError",
                            fault.get("message") or "too old resource version: 1 (%d)" % store.rv)}) + "\n").encode())
                        break
                    elif action == "stall":
                        await asyncio.sleep(float(fault.get("seconds", 1.0)))
                    elif action == "silent":
                        await self._stay_silent(request)
                    continue
                kind, obj = item
                if kind == "__RESET__":
                    continue
                data = (compact({"type": kind, "object": obj}) + "\n").encode()
                if coalesce:
                    held.append(data)
                    if len(held) < coalesce:
                        continue
                    data, held, coalesce = b"".join(held), [], 0
                if split_next:
                    step = max(1, -(-len(data) // split_next))
                    for i in range(0, len(data), step):
                        await resp.write(data[i:i + step])
                        await asyncio.sleep(0.01)
                    split_next = 0
                    continue
                await resp.write(data)
            if held:
                await resp.write(b"".join(held))
            await resp.write_eof()
        except (StreamBroken, ConnectionResetError, asyncio.CancelledError):
            if request.transport is not None:
                request.transport.close()
        finally:
            store.unwatch(w)
            if stream in self.streams:
                self.streams.remove(stream)
        return resp

    @staticmethod
    async def _stay_silent(request):
        """A watch through a hung proxy or server: after its headers nothing more, not even the
        end that timeoutSeconds asks for, until the client goes away."""
        while not client_gone(request):
            await asyncio.sleep(0.05)
        raise StreamBroken()

    def _open_stream(self, stream):
        self.streams.append(stream)
        for fault in list(self.next_stream_faults):
            if fault["stream"] != stream.kind:
                continue
            if stream.kind == "log" and fault.get("pod") and fault["pod"] != stream.target:
                continue
            stream.inject(fault)
            fault["count"] -= 1
            if fault["count"] <= 0:
                self.next_stream_faults.remove(fault)

    # -- logs ------------------------------------------------------------------
    async def pod_log(self, request):
        name = request.match_info["name"]
        q = request.query
        # (the API server decodes and validates the options before it looks for the pod)
        try:
            parse_limit_bytes(q.get("limitBytes"))
        except LimitError as e:
            raise ApiError(422, invalid("PodLogOptions", name,
                                        [("FieldValueInvalid", "limitBytes",
                                          "Invalid value: %d: %s" % (e.value, e))]))
        except ValueError as e:
            raise ApiError(400, status_body(400, "BadRequest", str(e)))
        pod = self.cluster.store.get("pods", name) if self._check_ns(request) else None
        run = self.cluster.runs.get(name)
        if pod is None or run is None:
            return await self.send_json(request, 404, not_found("pods", name))
        cname = run.container["name"]
        if q.get("container") and q["container"] != cname:
            raise ApiError(400, status_body(400, "BadRequest",
                                            "container %s is not valid for pod %s" % (q["container"], name)))
        if not pod["spec"].get("nodeName"):
            # As the API server: a pod without a node has no log location, answered 204 No Content.
            return web.Response(status=204, headers=self.headers())
        if q.get("previous") in ("true", "1"):
            raise ApiError(400, status_body(400, "BadRequest", 'previous terminated container "%s" in pod "%s" not '
                                            'found' % (cname, name)))
        if run.state == "waiting":
            reason = "ContainerCreating"
            raise ApiError(400, status_body(400, "BadRequest", 'container "%s" in pod "%s" is waiting to start: %s'
                                            % (cname, name, reason)))
        follow = q.get("follow") in ("true", "1", "True")
        try:
            reader = LogRead(run.cri, q, run.script.get("kubeletStamps"))
        except ValueError as e:
            raise ApiError(400, status_body(400, "BadRequest", str(e)))
        resp = web.StreamResponse(status=200, headers=dict(self.headers(), **{"Content-Type": "text/plain"}))
        resp.enable_chunked_encoding()
        await resp.prepare(request)
        error = self._log_error(run)
        if error is not None:
            # The kubelet has committed its 200 before it reads the log, and writes an error met
            # then into the body as its bare text: no stamp, no line feed, and the body ends.
            await resp.write(error.encode())
            await resp.write_eof()
            return resp
        stream = OpenStream("log", request.path, name)
        self._open_stream(stream)
        backlog = reader.rest()
        idle = IdleCut(self.idle_cuts.get("log"))
        try:
            if backlog:
                await self._log_write(request, resp, stream, backlog)
                idle.wrote()
            while follow and not reader.ended and not (run.state == "terminated" and not reader.pending()) \
                    and not run.deleted:
                if stream.ends_now():
                    raise StreamDrop()
                if reader.pending():
                    text = reader.next()
                    if text:
                        await self._log_write(request, resp, stream, text)
                        idle.wrote()
                    continue
                # A fault that acts on the next piece of output (split, truncate) waits for it.
                stream.wakeup.clear()
                if not stream.faults.empty() and await self._log_write(request, resp, stream, None):
                    continue
                waiters = [asyncio.ensure_future(run.log_event.wait()), asyncio.ensure_future(stream.wakeup.wait())]
                done, _ = await asyncio.wait(waiters, timeout=idle.wait(0.25), return_when=asyncio.FIRST_COMPLETED)
                if not done and client_gone(request):
                    raise StreamBroken()
                for f in waiters:
                    f.cancel()
                if idle.expired():
                    raise StreamBroken()
            while not stream.faults.empty():
                if not await self._log_write(request, resp, stream, None):
                    break
            await resp.write_eof()
        except StreamDrop:
            try:
                await resp.write_eof()
            except ConnectionResetError:
                pass
        except (StreamBroken, ConnectionResetError, asyncio.CancelledError):
            if request.transport is not None:
                request.transport.close()
        finally:
            if stream in self.streams:
                self.streams.remove(stream)
            # (the size of the answer's body, for tests of what a read costs)
            if request.get("sim_record") is not None:
                request["sim_record"]["sent"] = stream.sent
        return resp

    async def _log_write(self, request, resp, stream, data):
        """Writes one piece of log, first applying a pending stream fault. Without data, true
        when a fault was applied; false when the next fault waits for a piece of output."""
        applied = False
        while not stream.faults.empty():
            fault = stream.faults.get_nowait()
            action = fault.get("action")
            if action == "drop":
                raise StreamDrop()
            if action in ("abort", "nofinal"):
                raise StreamBroken()
            if action == "stall":
                await asyncio.sleep(float(fault.get("seconds", 1.0)))
            elif action == "garbage":
                await self._log_send(resp, stream, fault.get("text", "\x00garbage").encode())
            elif action == "truncate":
                if data:
                    request.transport.write(b"%x\r\n" % len(data) + data[:len(data) // 2])
                    raise StreamBroken()
                stream.faults.put_nowait(fault)
                return applied
            elif action == "badframe":
                # A broken proxy's framing: the next piece's size line ends in a bare LF.
                if data:
                    request.transport.write(b"%x\n" % len(data) + data + b"\r\n")
                    raise StreamBroken()
                stream.faults.put_nowait(fault)
                return applied
            elif action == "split" and data:
                pieces = int(fault.get("pieces", 3))
                step = max(1, -(-len(data) // pieces))
                for i in range(0, len(data), step):
                    await self._log_send(resp, stream, data[i:i + step])
                    await asyncio.sleep(0.01)
                return True
            else:
                stream.faults.put_nowait(fault)
                break
            applied = True
        if data:
            # The API server forwards the kubelet's stream in pieces of its copy buffer (32 KiB),
            # so chunk boundaries fall anywhere, inside lines and characters alike.
            run = self.cluster.runs.get(stream.target)
            size = int(run.script.get("logChunkBytes") or 0) if run is not None else 0
            if size <= 0:
                await self._log_send(resp, stream, data)
            else:
                for i in range(0, len(data), size):
                    await self._log_send(resp, stream, data[i:i + size])
        return applied

    @staticmethod
    async def _log_send(resp, stream, data):
        """Sends a chunk of a log read; one that is to end at a byte (`endlogs`: the API server's
        link to the kubelet broke) sends up to it and ends cleanly."""
        if stream.end_at is not None and stream.sent + len(data) >= stream.end_at:
            data = data[:max(0, stream.end_at - stream.sent)]
            if data:
                stream.sent += len(data)
                await resp.write(data)
            raise StreamDrop()
        stream.sent += len(data)
        await resp.write(data)

    def _log_error(self, run):
        """The kubelet's error that this log read of the pod answers, if one is set for its job."""
        job = (run.pod["metadata"].get("labels") or {}).get("job-name")
        error = self.log_errors.get(job)
        if error is None:
            return None
        error["reads"] -= 1
        if error["reads"] <= 0:
            del self.log_errors[job]
        # As kuberuntime_container.go writes it when the runtime no longer knows the container.
        return error["text"] if error["text"] is not None else "unable to retrieve container logs for " + \
            run.container_id

    async def _job_log_action(self, request):
        """`endlogs` {"bytes": n}: each log read of the job's pods open now ends cleanly once it
        has sent n bytes of body (at once if it has sent more), as when the API server's link to the
        kubelet breaks; `logerror` {"text": t, "reads": k}: the next k log reads of its pods answer
        200 with the kubelet's error text as their whole body."""
        name, action = request.match_info["name"], request.match_info["action"]
        body = await self._json_body(request)
        if action == "endlogs":
            count = body.get("bytes")
            if not isinstance(count, int) or isinstance(count, bool) or count < 0:
                return web.json_response({"message": "endlogs needs \"bytes\": a count of bytes"}, status=400)
            pods = {r.name for r in self._job_runs(name)}
            streams = [s for s in self.streams if s.kind == "log" and s.target in pods]
            for s in streams:
                s.end_after(count)
            return web.json_response({"applied": len(streams)})
        text, reads = body.get("text"), body.get("reads", 1)
        if (text is not None and not isinstance(text, str)) or not isinstance(reads, int) or isinstance(reads, bool):
            return web.json_response({"message": "logerror takes \"text\" (a string) and \"reads\" (a count)"},
                                     status=400)
        if reads > 0:
            self.log_errors[name] = {"text": text, "reads": reads}
        else:
            self.log_errors.pop(name, None)
        return web.json_response({"reads": max(reads, 0)})

    # -- metrics -----------------------------------------------------------------
    def _pod_metrics(self, run):
        paused = run.paused
        return {"kind": "PodMetrics", "apiVersion": "metrics.k8s.io/v1beta1",
                "metadata": {"name": run.name, "namespace": self.namespace, "creationTimestamp": now_ts(),
                             "labels": dict(run.pod["metadata"].get("labels") or {})},
                "timestamp": now_ts(-2), "window": run.script.get("window", "15.021s"),
                "containers": [{"name": run.container["name"],
                                "usage": {"cpu": "0" if paused else run.script.get("cpu", "0"),
                                          "memory": run.script.get("memory", "0")}}]}

    async def metrics_get(self, request):
        name = request.match_info["name"]
        run = self.cluster.runs.get(name)
        if not self._check_ns(request) or run is None or run.deleted or not run.metrics_ready():
            return await self.send_json(request, 404, not_found("podmetrics", name))
        return await self.send_json(request, 200, self._pod_metrics(run))

    async def metrics_list(self, request):
        items = []
        if self._check_ns(request):
            for name in sorted(self.cluster.runs):
                run = self.cluster.runs[name]
                if not run.deleted and run.metrics_ready():
                    m = self._pod_metrics(run)
                    del m["kind"], m["apiVersion"]
                    items.append(m)
        return await self.send_json(request, 200, {"kind": "PodMetricsList", "apiVersion": "metrics.k8s.io/v1beta1",
                                                   "metadata": {}, "items": items})

    async def version(self, request):
        return await self.send_json(request, 200, {
            "major": "1", "minor": "28", "gitVersion": "v1.28.0-simcluster", "gitCommit": "0" * 40,
            "gitTreeState": "clean", "buildDate": "2023-08-15T00:00:00Z", "goVersion": "go1.20.7",
            "compiler": "gc", "platform": "linux/amd64"})

    async def health(self, request):
        return web.Response(text="ok", headers=self.headers({"Content-Type": "text/plain; charset=utf-8"}))

    async def unknown(self, request):
        if request.path.startswith("/api"):
            return await self.send_json(request, 404, status_body(
                404, "NotFound", "the server could not find the requested resource", {}))
        return web.Response(status=404, text="404 page not found\n",
                            headers=self.headers({"Content-Type": "text/plain; charset=utf-8"}))

    # -- exec and attach ------------------------------------------------------------
    def pod_stream(self, what):
        async def handler(request):
            return await self._pod_stream(request, what)
        return handler

    async def _pod_stream(self, request, what):
        name = request.match_info["name"]
        q = request.query
        pod = self.cluster.store.get("pods", name) if self._check_ns(request) else None
        run = self.cluster.runs.get(name)
        if pod is None or run is None:
            return await self.send_json(request, 404, not_found("pods", name))
        flags = {k: q.get(k) in ("true", "1", "True") for k in ("stdin", "stdout", "stderr", "tty")}
        command = q.getall("command", [])
        cname = run.container["name"]
        if q.get("container") and q["container"] != cname:
            raise ApiError(400, status_body(400, "BadRequest",
                                            "container %s is not valid for pod %s" % (q["container"], name)))
        if not (flags["stdin"] or flags["stdout"] or flags["stderr"]):
            raise ApiError(400, status_body(400, "BadRequest", "you must specify at least 1 of stdin, stdout, stderr"))
        if what == "exec" and not command:
            raise ApiError(400, status_body(400, "BadRequest", "you must specify at least one command for the container"))
        phase = pod["status"].get("phase")
        if phase in ("Succeeded", "Failed"):
            raise ApiError(400, status_body(400, "BadRequest", "cannot %s into a container in a completed pod; "
                                            "current phase is %s" % ("exec" if what == "exec" else "attach", phase)))
        if not pod["spec"].get("nodeName"):
            raise ApiError(400, status_body(400, "BadRequest", "pod %s does not have a host assigned" % name))
        if run.state != "running":
            raise ApiError(400, status_body(400, "BadRequest", 'container "%s" in pod "%s" is waiting to start: '
                                            'ContainerCreating' % (cname, name)))
        if request.headers.get("Upgrade", "").lower() != "websocket":
            raise ApiError(400, status_body(400, "BadRequest", "Upgrade request required"))
        offered = [p.strip() for p in request.headers.get("Sec-WebSocket-Protocol", "").split(",") if p.strip()]
        if offered and not any(p in BINARY_PROTOCOLS + BASE64_PROTOCOLS for p in offered):
            raise ApiError(400, status_body(400, "BadRequest", "unable to upgrade connection: subprotocols %s not "
                                            "supported" % offered))
        ws, chan, session = await self._open_session(request, what, pod, run, command, flags)
        if ws.closed:
            return ws
        if what == "exec":
            await self._exec_session(ws, chan, run, session, command, flags, request.transport)
        else:
            await self._attach_session(ws, chan, run, session, flags)
        return ws

    async def _open_session(self, request, what, pod, run, command, flags):
        """Upgrades the request to the websocket of an exec or attach into the run's container,
        records the session and sends the empty first message on the first output channel;
        returns the socket, its channels and the session."""
        supported = BINARY_PROTOCOLS + BASE64_PROTOCOLS
        offered = [p.strip() for p in request.headers.get("Sec-WebSocket-Protocol", "").split(",") if p.strip()]
        ws = web.WebSocketResponse(protocols=supported if offered else (), autoping=True)
        await ws.prepare(request)
        protocol = ws.ws_protocol or ""
        session = {"pod": run.name, "job": (pod["metadata"].get("labels") or {}).get("job-name"), "kind": what,
                   "command": command, "protocol": protocol, "flags": flags, "time": time.time(),
                   "messages": [], "lines": [], "stdin": "", "delivered": None, "closedBy": None}
        (self.exec_sessions if what == "exec" else self.attach_sessions).append(session)
        (run.exec_sessions if what == "exec" else run.attach_sessions).append(session)
        chan = WsChannels(ws, protocol)
        if not await self._stream_start_delay(request, run):
            # The client went while the runtime was slow: the session ends without a word.
            session["closedBy"] = "client"
            await ws.close()
            return ws, chan, session
        first = 1 if flags["stdout"] else (2 if flags["stderr"] else 3)
        await chan.send(first, b"")
        return ws, chan, session

    @staticmethod
    async def _stream_start_delay(request, run):
        """Waits the run's streamStartDelaySeconds, or until the client's connection has gone;
        true when the client is still there."""
        deadline = time.monotonic() + float(run.script.get("streamStartDelaySeconds") or 0)
        while time.monotonic() < deadline:
            transport = request.transport
            if transport is None or transport.is_closing():
                return False
            await asyncio.sleep(min(0.05, max(0.0, deadline - time.monotonic())))
        return True

    async def _receive_stdin(self, ws, chan, session, on_data, until=None):
        """Reads client messages until the client closes, stdin is closed
        (v5 close signal) or `until` completes. Returns why it stopped."""
        while True:
            receiver = asyncio.ensure_future(ws.receive())
            waits = {receiver} | ({until} if until is not None else set())
            done, _ = await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
            if receiver not in done:
                receiver.cancel()
                return "ended"
            msg = receiver.result()
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                session["closedBy"] = "client"
                return "closed"
            raw = msg.data if msg.type == WSMsgType.BINARY else msg.data.encode("latin-1", "replace")
            session["messages"].append({"opcode": "binary" if msg.type == WSMsgType.BINARY else "text",
                                        "length": len(raw), "data": raw.decode("latin-1")})
            channel, payload = chan.decode(msg)
            if channel == 255:
                if payload[:1] == b"\x00":
                    return "stdin-closed"
                continue
            if channel == 0:
                text = payload.decode("utf-8", "replace")
                session["stdin"] += text
                on_data(text)

    async def _exec_session(self, ws, chan, run, session, command, flags, transport=None):
        program = command[0].rsplit("/", 1)[-1]
        exit_code = 0
        available = run.script.get("programs")
        if available is not None and program not in available:
            # What the container runtime reports for a program the image lacks (e.g. bash in
            # busybox or alpine images).
            if "/" in command[0]:
                reason = "stat %s: no such file or directory" % command[0]
            else:
                reason = "executable file not found in $PATH"
            await chan.status(126, 'OCI runtime exec failed: exec failed: unable to start container process: exec: '
                                   '"%s": %s: unknown' % (command[0], reason))
            await ws.close()
            return
        hang = run.script.get("execHang")
        if hang:
            # The API server or kubelet goes silent after the upgrade: the command does not run,
            # and neither a status nor a closing frame comes, until the client goes away. A number
            # is how many execs do so.
            if not isinstance(hang, bool):
                run.script["execHang"] = int(hang) - 1
            await self._until_client_gone(ws)
            return
        if program in ("bash", "sh") and len(command) == 3 and command[1] == "-c":
            exit_code = await self._shell_line(run, session, command[2], program, chan, flags)
        elif program in ("bash", "sh") and len(command) == 1:
            # Each line written to the shell runs on its own, in order.
            lines = asyncio.Queue()
            buf = {"text": ""}

            def on_data(text):
                buf["text"] += text
                while "\n" in buf["text"]:
                    line, buf["text"] = buf["text"].split("\n", 1)
                    lines.put_nowait(line)

            async def run_lines():
                status = 0
                while True:
                    line = await lines.get()
                    if line is None:
                        return status
                    if line.strip():
                        status = await self._shell_line(run, session, line, program, chan, flags)
                    else:
                        session["lines"].append(line)
            runner = asyncio.ensure_future(run_lines())
            why = None
            if flags["stdin"]:
                ended = asyncio.ensure_future(self._wait_terminated(run))
                why = await self._receive_stdin(ws, chan, session, on_data, ended)
                ended.cancel()
                if buf["text"]:
                    lines.put_nowait(buf["text"])
            lines.put_nowait(None)
            # The shell's status is its last command's.
            exit_code = await runner
            if why == "closed":
                return
        elif program == "echo":
            await chan.send(1, (" ".join(command[1:]) + "\n").encode())
        elif program in ("true", "false"):
            exit_code = 0 if program == "true" else 1
        else:
            await chan.status(126, 'OCI runtime exec failed: exec failed: unable to start container process: exec: '
                                   '"%s": executable file not found in $PATH: unknown' % command[0])
            await ws.close()
            return
        delay = float(run.script.get("execStatusDelaySeconds") or 0)
        if delay > 0:
            await asyncio.sleep(delay)
        if run.script.get("execCut") and transport is not None:
            # The connection drops (an API server or proxy going away) once what was sent has
            # left: neither the status nor a closing frame follows.
            await asyncio.sleep(0.2)
            transport.abort()
            return
        await chan.status(exit_code, None, command)
        if run.script.get("execCutAfterStatus") and transport is not None:
            # The status has gone out; then the connection drops without a closing frame.
            await asyncio.sleep(0.2)
            transport.abort()
            return
        await ws.close()

    async def _until_client_gone(self, ws):
        """Reads (and drops) what the client sends until it closes or its connection ends."""
        while True:
            msg = await ws.receive()
            if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSING, WSMsgType.CLOSED, WSMsgType.ERROR):
                return

    async def _shell_line(self, run, session, text, program, chan, flags):
        """Runs a shell line (or the lines of a -c argument) through the real shell of the image's
        kind, in a PID namespace beside stand-ins of the pod's processes (pidns.py), sends its
        output and does to the pod what the kernel did to the program's stand-in; returns its exit
        status. A line other than kill lines and a few builtins is not run: it fails (126). The
        session records the lines once the pod shows their effect (a test waiting for a line to
        be recorded finds the pod as it left it)."""
        lines = text.split("\n")
        recorded = False
        try:
            if not text.strip():
                return 0
            if not all(pidns.is_safe_line(line) for line in lines if line.strip()):
                # Not run, and not taken for a success either.
                message = ("simcluster: the stand-in shells run kill lines only (with echo, true, false, exit "
                           "and :, joined by ; && ||, without quotes, expansions or redirections), not: %r" % text)
                session.setdefault("shells", []).append({"line": text, "error": message})
                if flags["stderr"]:
                    await chan.send(2, (message + "\n").encode())
                return 126
            try:
                layout, outcome = await run.shell_outcome(program, text)
            except (pidns.StandInError, OSError) as e:
                message = "stand-in shell of %s failed: %s" % (pidns.PodLayout(run.pod).describe(), e)
                print("simcluster: %s" % message, file=sys.stderr, flush=True)
                session.setdefault("shells", []).append({"line": text, "error": message})
                if flags["stderr"]:
                    await chan.send(2, (message + "\n").encode())
                return 126
            session.setdefault("shells", []).append(dict(outcome.as_dict(), line=text, layout=layout.describe()))
            if outcome.timed_out:
                message = "the shell line did not end within its bound: %s" % layout.describe()
                print("simcluster: %s" % message, file=sys.stderr, flush=True)
                if flags["stderr"]:
                    await chan.send(2, (message + "\n").encode())
                return 124
            session["lines"].extend(lines)
            recorded = True
            run.take_shell_outcome(outcome)
            if outcome.stdout and flags["stdout"]:
                await chan.send(1, outcome.stdout)
            if outcome.stderr and flags["stderr"]:
                await chan.send(2, outcome.stderr)
            return outcome.status
        finally:
            if not recorded:
                session["lines"].extend(lines)

    async def _wait_terminated(self, run):
        while run.state != "terminated" and not run.deleted:
            ev = run.log_event
            await ev.wait()

    async def _attach_session(self, ws, chan, run, session, flags):
        session["delivered"] = bool(flags["stdin"]) and bool(run.container.get("stdin")) and not run.stdin_closed

        def on_data(text):
            if not run.receive_stdin(text):
                session["delivered"] = False
        ended = asyncio.ensure_future(self._wait_terminated(run))
        forward = None
        if flags["stdout"]:
            forward = asyncio.ensure_future(self._forward_output(run, chan))
        why = await self._receive_stdin(ws, chan, session, on_data, ended)
        if forward is not None:
            forward.cancel()
        ended.cancel()
        if flags["stdin"] and run.container.get("stdinOnce") and run.container.get("stdin"):
            run.stdin_closed = True
        if why == "ended":
            code = 0
            term = run.pod["status"].get("containerStatuses", [{}])[0].get("state", {}).get("terminated")
            if term:
                code = term.get("exitCode", 0)
            await chan.status(code, None, None)
        if not ws.closed:
            await ws.close()

    async def _forward_output(self, run, chan):
        sent = len(run.log)
        while True:
            while sent < len(run.log):
                await chan.send(1, run.log[sent].encode())
                sent += 1
            if run.state == "terminated" or run.deleted:
                return
            await run.log_event.wait()

    # -- control API ---------------------------------------------------------------------
    async def _json_body(self, request):
        raw = request["sim_body"]
        if not raw.strip():
            return {}
        try:
            return json.loads(raw.decode())
        except ValueError as e:
            raise ApiError(400, {"message": "bad JSON: %s" % e})

    def _run_info(self, run):
        return {"name": run.name, "job": (run.pod["metadata"].get("labels") or {}).get("job-name"),
                "state": run.state, "phase": run.pod["status"].get("phase"), "paused": run.paused,
                "shuttingDown": run.shutting_down, "deleted": run.deleted, "stdin": run.stdin_received, "stdinClosed": run.stdin_closed,
                "log": "".join(run.log), "pendingSignals": [SIGNAL_NAMES.get(s, s) for s in run.pending_signals],
                "exec": [l for s in run.exec_sessions for l in s["lines"]],
                "attach": [s["stdin"] for s in run.attach_sessions], "script": dict(run.script),
                "ran": {k: v for k, v in expansion.expanded_container(run.container).items()
                        if k in ("command", "args", "env", "workingDir")}}

    async def c_state(self, request):
        store = self.cluster.store
        return web.json_response({
            "jobs": sorted(store.objects["jobs"]), "services": sorted(store.objects["services"]),
            "pods": [self._run_info(r) for r in self.cluster.runs.values()],
            "resourceVersion": store.rv, "openStreams": len(self.streams), "faults": len(self.faults)})

    async def c_reset(self, request):
        self.cluster.reset()
        self.requests.clear()
        self.faults.clear()
        self.next_stream_faults.clear()
        self._release_held()
        self.exec_sessions.clear()
        self.attach_sessions.clear()
        self.idle_cuts.clear()
        self.log_errors.clear()
        for s in list(self.streams):
            s.inject({"action": "drop"})
        return web.json_response({"ok": True})

    async def c_get_defaults(self, request):
        return web.json_response(self.cluster.defaults)

    async def c_put_defaults(self, request):
        self.cluster.defaults.update(await self._script_body(request))
        return web.json_response(self.cluster.defaults)

    async def _script_body(self, request):
        """A body of one or more pod scripts, with keys a pod can run with."""
        body = await self._json_body(request)
        try:
            for script in body if isinstance(body, list) else [body]:
                check_script(script)
        except ValueError as e:
            raise ApiError(400, {"message": str(e)})
        return body

    async def c_next_script(self, request):
        body = await self._script_body(request)
        self.cluster.next_scripts.extend(body if isinstance(body, list) else [body])
        return web.json_response({"queued": len(self.cluster.next_scripts)})

    async def c_clear_next(self, request):
        self.cluster.next_scripts.clear()
        return web.json_response({"queued": 0})

    async def c_job_script(self, request):
        name = request.match_info["name"]
        body = await self._script_body(request)
        self.cluster.job_scripts[name] = body
        for run in self.cluster.runs.values():
            if (run.pod["metadata"].get("labels") or {}).get("job-name") == name:
                run.script.update(body)
        return web.json_response({"ok": True})

    def _job_runs(self, name):
        return [r for r in self.cluster.runs.values()
                if (r.pod["metadata"].get("labels") or {}).get("job-name") == name]

    async def c_job_info(self, request):
        name = request.match_info["name"]
        job = self.cluster.store.get("jobs", name)
        return web.json_response({"exists": job is not None, "pods": [self._run_info(r) for r in self._job_runs(name)]})

    async def c_pod_info(self, request):
        run = self.cluster.runs.get(request.match_info["name"])
        if run is None:
            return web.json_response({"message": "no such pod"}, status=404)
        return web.json_response(self._run_info(run))

    async def c_job_action(self, request):
        if request.match_info["action"] == "gc":
            return web.json_response({"collected": self.cluster.collect_job_pods(request.match_info["name"])})
        if request.match_info["action"] in ("endlogs", "logerror"):
            return await self._job_log_action(request)
        runs = [r for r in self._job_runs(request.match_info["name"]) if not r.deleted]
        if not runs:
            return web.json_response({"message": "job has no pods"}, status=404)
        return await self._pod_action(request, runs[-1])

    async def c_pod_action(self, request):
        run = self.cluster.runs.get(request.match_info["name"])
        if run is None:
            return web.json_response({"message": "no such pod"}, status=404)
        return await self._pod_action(request, run)

    async def _pod_action(self, request, run):
        action = request.match_info["action"]
        body = await self._json_body(request)
        if self._node_action(run, action, body):
            return web.json_response(self._run_info(run))
        if action == "release":
            for ev in run.release.values():
                ev.set()
        elif action == "finish":
            run.finish(int(body.get("exitCode", 0)), body.get("reason"))
        elif action == "output":
            run.write(body.get("text", ""), body.get("stream", "stdout"), body.get("stampBackNs"))
        elif action == "rotate":
            if body.get("rotation") not in (None,) + ROTATIONS:
                return web.json_response({"message": '"rotation" must be one of %s' % ", ".join(ROTATIONS)},
                                         status=400)
            run.cri.rotate(body.get("rotation"))
        elif action == "chmod":
            run.cri.change_attributes()
            run.log_changed()
        elif action == "signal":
            sig = str(body.get("signal", "TERM")).upper()
            sig = sig[3:] if sig.startswith("SIG") else sig
            run.signal(int(sig) if sig.isdigit() else SIGNALS[sig])
        else:
            return web.json_response({"message": "unknown action %s" % action}, status=400)
        return web.json_response(self._run_info(run))

    @staticmethod
    def _node_action(run, action, body):
        """The node's own doings: "bind" binds a pod kept unbound (bindDelay), "vanish" loses its
        container as a node's reboot does, "evict" evicts it as the kubelet's eviction manager
        does ({"resource": "memory", "usage": "1Gi"} or {"message": ...}). False for another
        action."""
        if action == "bind":
            run.bind_now.set()
        elif action == "vanish":
            run.vanish()
        elif action == "evict":
            run.evict(body.get("message") or run.cluster.eviction_message(
                run, body.get("resource", "memory"), body.get("usage")))
        else:
            return False
        return True

    def _filter_sessions(self, request, sessions):
        q = request.query
        return [s for s in sessions if (not q.get("job") or s["job"] == q["job"]) and
                (not q.get("pod") or s["pod"] == q["pod"])]

    async def c_exec(self, request):
        return web.json_response(self._filter_sessions(request, self.exec_sessions))

    async def c_attach(self, request):
        return web.json_response(self._filter_sessions(request, self.attach_sessions))

    async def c_requests(self, request):
        prefix = request.query.get("path", "")
        return web.json_response([r for r in self.requests if r["path"].startswith(prefix)])

    async def c_clear_requests(self, request):
        self.requests.clear()
        return web.json_response({"ok": True})

    async def c_faults(self, request):
        return web.json_response({"requests": self.faults, "nextStreams": self.next_stream_faults})

    async def c_add_fault(self, request):
        body = await self._json_body(request)
        fault = {"path": body.get("path", "/"), "method": body.get("method"), "match": body.get("match", "prefix"),
                 "query": body.get("query"), "action": body.get("action", "status"),
                 "count": int(body.get("count", 1))}
        for key in ("status", "seconds", "message", "body", "retryAfter"):
            if key in body:
                fault[key] = body[key]
        if fault["action"] not in ("status", "stall", "reset", "cut", "hold"):
            return web.json_response({"message": "unknown action"}, status=400)
        self.faults.append(fault)
        return web.json_response(fault)

    async def c_clear_faults(self, request):
        self.faults.clear()
        self.next_stream_faults.clear()
        self._release_held()
        return web.json_response({"ok": True})

    def _release_held(self):
        held, self.held_requests = self.held_requests, []
        for event in held:
            event.set()
        return len(held)

    async def c_release_faults(self, request):
        return web.json_response({"released": self._release_held()})

    async def c_held(self, request):
        return web.json_response({"held": len(self.held_requests)})

    async def c_streams(self, request):
        return web.json_response([{"id": s.id, "kind": s.kind, "path": s.path, "target": s.target}
                                  for s in self.streams])

    async def c_idle_cut(self, request):
        """As a proxy with an idle time-out: streams of the kind that send nothing for this many
        seconds are cut (the connection closed, no last chunk); 0 or null switches it off."""
        body = await self._json_body(request)
        kind = body.get("stream", "log")
        if body.get("seconds"):
            self.idle_cuts[kind] = float(body["seconds"])
        else:
            self.idle_cuts.pop(kind, None)
        return web.json_response({"idleCuts": self.idle_cuts})

    async def c_get_job_controller(self, request):
        return web.json_response({"version": self.cluster.job_controller, "holdFailed": self.cluster.hold_failed})

    async def c_put_job_controller(self, request):
        """The Job controller the cluster acts as from now on ("1.20" or "current"), until a reset
        brings back the one it was started with; "holdFailed" holds a current controller's
        condition Failed back (true) or lets it come (false)."""
        body = await self._json_body(request)
        version = body.get("version", self.cluster.job_controller)
        if version not in JOB_CONTROLLERS:
            return web.json_response({"error": "version must be one of %s" % ", ".join(JOB_CONTROLLERS)},
                                     status=400)
        self.cluster.set_job_controller(version, body.get("holdFailed"))
        return web.json_response({"version": version, "holdFailed": self.cluster.hold_failed})

    async def c_get_clocks(self, request):
        return web.json_response({"apiServerAheadSeconds": self.cluster.api_server_ahead})

    async def c_put_clocks(self, request):
        """How far the API server's clock (the control plane's) runs ahead of the node's, in seconds
        (behind where negative), from now on until a reset: an object's creation and deletion and a
        pod's binding go by the one, the kubelet's conditions and its container's times by the
        other."""
        body = await self._json_body(request)
        ahead = body.get("apiServerAheadSeconds", self.cluster.api_server_ahead)
        if not isinstance(ahead, (int, float)) or isinstance(ahead, bool):
            return web.json_response({"error": "apiServerAheadSeconds must be a number"}, status=400)
        self.cluster.api_server_ahead = float(ahead)
        return web.json_response({"apiServerAheadSeconds": self.cluster.api_server_ahead})

    async def c_stream_fault(self, request):
        body = await self._json_body(request)
        fault = dict(body)
        fault.setdefault("stream", "watch")
        fault.setdefault("count", 1)
        if fault.get("action") not in ("drop", "abort", "nofinal", "truncate", "badframe", "split", "coalesce",
                                       "garbage", "error", "stall", "silent"):
            return web.json_response({"message": "unknown action"}, status=400)
        if fault.get("next"):
            self.next_stream_faults.append(fault)
            return web.json_response({"applied": 0, "queued": True})
        applied = 0
        for s in list(self.streams):
            if s.kind != fault["stream"]:
                continue
            if fault.get("pod") and s.target != fault["pod"]:
                continue
            if fault.get("resource") and s.target != fault["resource"]:
                continue
            s.inject(dict(fault))
            applied += 1
        return web.json_response({"applied": applied})


class StreamDrop(Exception):
    pass


class IdleCut:
    """The idle time-out of a proxy in front of one stream (none when seconds is None)."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.last = time.monotonic()

    def wrote(self):
        self.last = time.monotonic()

    def wait(self, longest):
        if self.seconds is None:
            return longest
        return max(0.0, min(longest, self.last + self.seconds - time.monotonic()))

    def expired(self):
        return self.seconds is not None and time.monotonic() - self.last >= self.seconds


def client_gone(request):
    transport = request.transport
    return transport is None or transport.is_closing()


def json_object_body(request, decoding, not_object):
    """The request's body as a JSON object, as the API server decodes one: a body that is not JSON
    is a 400 "<decoding>: <why>", and one that is not an object a 400 `not_object`."""
    try:
        value = json.loads(request["sim_body"].decode() or "null")
    except ValueError as e:
        raise ApiError(400, status_body(400, "BadRequest", "%s: %s" % (decoding, e)))
    if not isinstance(value, dict):
        raise ApiError(400, status_body(400, "BadRequest", not_object))
    return value


def q_dry_run(request):
    return request.query.get("dryRun") == "All"


class WsChannels:
    """The channel framing of the Kubernetes stream protocols: one leading
    channel byte in binary messages, or a channel digit then Base64 text."""

    def __init__(self, ws, protocol):
        self.ws = ws
        self.protocol = protocol
        self.base64 = protocol in BASE64_PROTOCOLS

    async def send(self, channel, data):
        if self.ws.closed:
            return
        try:
            if self.base64:
                await self.ws.send_str(str(channel) + base64.b64encode(data).decode())
            else:
                await self.ws.send_bytes(bytes([channel]) + data)
        except (ConnectionResetError, RuntimeError):
            pass

    def decode(self, msg):
        if self.base64:
            text = msg.data if msg.type == WSMsgType.TEXT else msg.data.decode("latin-1")
            if not text:
                return None, b""
            try:
                return int(text[0]), base64.b64decode(text[1:])
            except ValueError:
                return None, b""
        data = msg.data if msg.type == WSMsgType.BINARY else msg.data.encode()
        if not data:
            return None, b""
        return data[0], data[1:]

    async def status(self, exit_code, message, command=None):
        """The final status on the error channel: a Status object for the v4 and
        v5 protocols, a bare error text for the older ones."""
        versioned = self.protocol.startswith("v4.") or self.protocol.startswith("v5.")
        if versioned:
            if exit_code == 0 and message is None:
                body = {"metadata": {}, "status": "Success"}
            elif message is None:
                body = {"metadata": {}, "status": "Failure",
                        "message": "command terminated with non-zero exit code: error executing command %s, exit "
                                   "code %d" % (command or [], exit_code),
                        "reason": "NonZeroExitCode",
                        "details": {"causes": [{"reason": "ExitCode", "message": str(exit_code)}]}}
            else:
                body = {"metadata": {}, "status": "Failure", "message": message, "reason": "InternalError",
                        "details": {"causes": [{"message": message}]}}
            await self.send(3, compact(body).encode())
        elif exit_code != 0:
            await self.send(3, (message or "command terminated with non-zero exit code: %d" % exit_code).encode())
