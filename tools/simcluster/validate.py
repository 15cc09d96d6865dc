"""Admission of posted objects: decoding against the official client's models
(python3-kubernetes), then the field checks that the API server's validation
applies to the parts of Jobs, Services and Pods that this cluster serves."""

import json
import re

import kubernetes.client as kmodels
from kubernetes.client import ApiClient

from . import objects
from .objects import (DNS1035_LABEL, DNS1123_LABEL, DNS1123_SUBDOMAIN, ENV_NAME, IANA_SVC_NAME,
                      LABEL_VALUE, QUALIFIED_NAME, QuantityError, canonical_quantity)


class ApiError(Exception):
    def __init__(self, code, body):
        Exception.__init__(self, body.get("message", ""))
        self.code = code
        self.body = body


_LIST_RE = re.compile(r"^list\[(.*)\]$")
_DICT_RE = re.compile(r"^dict\(([^,]*), (.*)\)$")
_GO_TYPES = {"str": "string", "int": "int32", "bool": "bool", "float": "float64"}


class _DecodeError(Exception):
    pass


def _strict(value, type_name, path, model_name, unknown):
    """Checks JSON types as the Go decoder would and drops fields that the
    model does not know (recording their paths). Returns the cleaned value."""
    if value is None:
        return None
    m = _LIST_RE.match(type_name)
    if m:
        if not isinstance(value, list):
            raise _DecodeError("json: cannot unmarshal %s into Go struct field %s.%s of type []%s"
                               % (_json_kind(value), model_name, path, m.group(1)))
        return [_strict(v, m.group(1), path, model_name, unknown) for v in value]
    m = _DICT_RE.match(type_name)
    if m:
        if not isinstance(value, dict):
            raise _DecodeError("json: cannot unmarshal %s into Go struct field %s.%s of type map[string]%s"
                               % (_json_kind(value), model_name, path, m.group(2)))
        return {k: _strict(v, m.group(2), path, model_name, unknown) for k, v in value.items()}
    if type_name in ("str", "datetime"):
        ok = isinstance(value, str)
    elif type_name == "int":
        ok = isinstance(value, int) and not isinstance(value, bool)
    elif type_name == "bool":
        ok = isinstance(value, bool)
    elif type_name == "float":
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    elif type_name == "object":
        ok = True
    else:
        cls = getattr(kmodels, type_name, None)
        if cls is None:
            return value
        if not isinstance(value, dict):
            raise _DecodeError("json: cannot unmarshal %s into Go struct field %s.%s of type %s"
                               % (_json_kind(value), model_name, path, type_name))
        by_json = {v: k for k, v in cls.attribute_map.items()}
        out = {}
        for key, sub in value.items():
            attr = by_json.get(key)
            sub_path = (path + "." + key) if path else key
            if attr is None:
                unknown.append(sub_path)
                continue
            out[key] = _strict(sub, cls.openapi_types[attr], sub_path, model_name, unknown)
        return out
    if not ok:
        raise _DecodeError("json: cannot unmarshal %s into Go struct field %s.%s of type %s"
                           % (_json_kind(value), model_name, path, _GO_TYPES.get(type_name, type_name)))
    return value


def _json_kind(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, str):
        return "string"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, list):
        return "array"
    if isinstance(value, dict):
        return "object"
    return "null"


def decode(body_bytes, kind, api_version, model):
    """Parses and type-checks a posted body. Returns (object, unknown field paths)."""
    what = '%s in version "%s" cannot be handled as a %s' % (kind, api_version.split("/")[-1], kind)
    try:
        data = json.loads(body_bytes.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ApiError(400, objects.status_body(400, "BadRequest", "%s: %s" % (what, e)))
    if not isinstance(data, dict):
        raise ApiError(400, objects.status_body(
            400, "BadRequest", "%s: json: cannot unmarshal %s into Go value of type struct" % (what, _json_kind(data))))
    if data.get("kind") not in (None, kind) or data.get("apiVersion") not in (None, api_version):
        raise ApiError(400, objects.status_body(
            400, "BadRequest", "the API version in the data (%s) does not match the expected API version (%s)"
            % (data.get("apiVersion"), api_version) if data.get("apiVersion") not in (None, api_version)
            else "%s: no kind \"%s\" is registered for version \"%s\"" % (what, data.get("kind"), api_version)))
    unknown = []
    try:
        data = _strict(data, model, "", kind, unknown)
    except _DecodeError as e:
        raise ApiError(400, objects.status_body(400, "BadRequest", "%s: %s" % (what, e)))
    # The official models enforce the fields that every object of the kind must carry.
    try:
        ApiClient()._ApiClient__deserialize(data, model)
    except (ValueError, TypeError) as e:
        name = (data.get("metadata") or {}).get("name", "")
        raise ApiError(422, objects.invalid(kind, name, [("FieldValueRequired", "spec", str(e))]))
    data["apiVersion"] = api_version
    data["kind"] = kind
    return data, unknown


# ---------------------------------------------------------------------------

class _Causes:
    def __init__(self):
        self.items = []

    def required(self, field):
        self.items.append(("FieldValueRequired", field, "Required value"))

    def bad(self, field, value, detail):
        self.items.append(("FieldValueInvalid", field, "Invalid value: %s: %s" % (json.dumps(value), detail)))

    def unsupported(self, field, value, allowed):
        self.items.append(("FieldValueNotSupported", field, "Unsupported value: %s: supported values: %s"
                           % (json.dumps(value), ", ".join('"%s"' % a for a in allowed))))

    def duplicate(self, field, value):
        self.items.append(("FieldValueDuplicate", field, "Duplicate value: %s" % json.dumps(value)))

    def not_found(self, field, value):
        self.items.append(("FieldValueNotFound", field, "Not found: %s" % json.dumps(value)))

    def too_long(self, field, limit):
        self.items.append(("FieldValueTooLong", field, "Too long: must have at most %d bytes" % limit))


def _check_name(causes, field, name, pattern, what, limit):
    if not name:
        causes.required(field)
    elif len(name) > limit:
        causes.bad(field, name, "must be no more than %d characters" % limit)
    elif not pattern.match(name):
        causes.bad(field, name, "a lowercase RFC 1123 %s must consist of lower case alphanumeric characters, "
                   "'-' or '.', and must start and end with an alphanumeric character" % what)


def _check_labels(causes, field, labels):
    for key, value in (labels or {}).items():
        name = key.split("/", 1)[-1]
        if not QUALIFIED_NAME.match(name) or len(name) > 63:
            causes.bad(field, key, "name part must consist of alphanumeric characters, '-', '_' or '.'")
        if not isinstance(value, str) or len(value) > 63 or not LABEL_VALUE.match(value):
            causes.bad("%s" % field, value, "a valid label must be an empty string or consist of alphanumeric "
                       "characters, '-', '_' or '.', and must start and end with an alphanumeric character"
                       + (" (must be no more than 63 characters)" if isinstance(value, str) and len(value) > 63 else ""))


def _check_annotations(causes, field, annotations):
    total = 0
    for key, value in (annotations or {}).items():
        name = key.split("/", 1)[-1]
        if not QUALIFIED_NAME.match(name) or len(name) > 63:
            causes.bad(field, key, "name part must consist of alphanumeric characters, '-', '_' or '.'")
        total += len(key) + len(value or "")
    if total > 262144:
        causes.too_long(field, 262144)


def _canonical_resources(causes, field, resources):
    for part in ("limits", "requests"):
        values = resources.get(part)
        if not values:
            continue
        for name, text in list(values.items()):
            try:
                values[name] = canonical_quantity(text)
            except QuantityError as e:
                raise ApiError(400, objects.status_body(400, "BadRequest", "quantities: %s" % e))
            if values[name].startswith("-"):
                causes.bad("%s.%s[%s]" % (field, part, name), text, "must be greater than or equal to 0")


def validate_pod_spec(causes, spec, field, template_of_job):
    restart = spec.get("restartPolicy") or ""
    allowed = ["OnFailure", "Never"] if template_of_job else ["Always", "OnFailure", "Never"]
    if template_of_job and not restart:
        causes.unsupported(field + ".restartPolicy", restart, allowed)
    elif restart and restart not in allowed:
        causes.unsupported(field + ".restartPolicy", restart, allowed)
    volumes = {}
    for i, vol in enumerate(spec.get("volumes") or []):
        vfield = "%s.volumes[%d]" % (field, i)
        name = vol.get("name") or ""
        _check_name(causes, vfield + ".name", name, DNS1123_LABEL, "label", 63)
        if name in volumes:
            causes.duplicate(vfield + ".name", name)
        volumes[name] = vol
        sources = [k for k in vol if k != "name" and vol[k] is not None]
        if not sources:
            causes.items.append(("FieldValueRequired", vfield, "Required value: must specify a volume type"))
        elif len(sources) > 1:
            causes.items.append(("FieldValueForbidden", vfield + "." + sources[1],
                                 "Forbidden: may not specify more than 1 volume type"))
        host = vol.get("hostPath")
        if host is not None:
            if not host.get("path"):
                causes.required(vfield + ".hostPath.path")
            elif ".." in host["path"].split("/"):
                causes.bad(vfield + ".hostPath.path", host["path"], "must not contain '..'")
            htype = host.get("type")
            kinds = ["", "BlockDevice", "CharDevice", "Directory", "DirectoryOrCreate", "File",
                     "FileOrCreate", "Socket"]
            if htype is not None and htype not in kinds:
                causes.unsupported(vfield + ".hostPath.type", htype, kinds[1:])
        nfs = vol.get("nfs")
        if nfs is not None:
            if not nfs.get("server"):
                causes.required(vfield + ".nfs.server")
            if not nfs.get("path"):
                causes.required(vfield + ".nfs.path")
            elif not nfs["path"].startswith("/"):
                causes.bad(vfield + ".nfs.path", nfs["path"], "must be an absolute path")
    sc = spec.get("securityContext") or {}
    for key in ("runAsUser", "runAsGroup"):
        if sc.get(key) is not None and not 0 <= sc[key] <= 2147483647:
            causes.bad("%s.securityContext.%s" % (field, key), sc[key], "must be between 0 and 2147483647, inclusive")
    containers = spec.get("containers") or []
    if not containers:
        causes.required(field + ".containers")
    names = set()
    host_ports = set()
    for i, c in enumerate(containers):
        cfield = "%s.containers[%d]" % (field, i)
        _check_name(causes, cfield + ".name", c.get("name") or "", DNS1123_LABEL, "label", 63)
        if c.get("name") in names:
            causes.duplicate(cfield + ".name", c.get("name"))
        names.add(c.get("name"))
        if not c.get("image") or not c["image"].strip():
            causes.required(cfield + ".image")
        for j, p in enumerate(c.get("ports") or []):
            pfield = "%s.ports[%d]" % (cfield, j)
            cp = p.get("containerPort")
            if cp is None or cp == 0:
                causes.required(pfield + ".containerPort")
            elif not 1 <= cp <= 65535:
                causes.bad(pfield + ".containerPort", cp, "must be between 1 and 65535, inclusive")
            hp = p.get("hostPort") or 0
            if not 0 <= hp <= 65535:
                causes.bad(pfield + ".hostPort", hp, "must be between 1 and 65535, inclusive")
            proto = p.get("protocol") or "TCP"
            if proto not in ("SCTP", "TCP", "UDP"):
                causes.unsupported(pfield + ".protocol", proto, ["SCTP", "TCP", "UDP"])
            if hp:
                if (hp, proto) in host_ports:
                    causes.duplicate(pfield + ".hostPort", "%d/%s" % (hp, proto))
                host_ports.add((hp, proto))
        for j, e in enumerate(c.get("env") or []):
            efield = "%s.env[%d].name" % (cfield, j)
            if not e.get("name"):
                causes.required(efield)
            elif not ENV_NAME.match(e["name"]):
                causes.bad(efield, e["name"], "a valid environment variable name must consist of alphabetic "
                           "characters, digits, '_', '-', or '.', and must not start with a digit")
        mounts = set()
        for j, vm in enumerate(c.get("volumeMounts") or []):
            mfield = "%s.volumeMounts[%d]" % (cfield, j)
            if not vm.get("name"):
                causes.required(mfield + ".name")
            elif vm["name"] not in volumes:
                causes.not_found(mfield + ".name", vm["name"])
            if not vm.get("mountPath"):
                causes.required(mfield + ".mountPath")
            elif vm["mountPath"] in mounts:
                causes.bad(mfield + ".mountPath", vm["mountPath"], "must be unique")
            mounts.add(vm.get("mountPath"))
        _canonical_resources(causes, cfield + ".resources", c.get("resources") or {})


def _meta_checks(causes, meta, namespace, subdomain=True):
    name = meta.get("name") or ""
    if not name and not meta.get("generateName"):
        causes.items.append(("FieldValueRequired", "metadata.name", "Required value: name or generateName is required"))
    elif name:
        if subdomain:
            _check_name(causes, "metadata.name", name, DNS1123_SUBDOMAIN, "subdomain", 253)
        else:
            _check_name(causes, "metadata.name", name, DNS1035_LABEL, "label", 63)
    _check_labels(causes, "metadata.labels", meta.get("labels"))
    _check_annotations(causes, "metadata.annotations", meta.get("annotations"))


def check_namespace(meta, namespace):
    ns = meta.get("namespace")
    if ns not in (None, "", namespace):
        raise ApiError(400, objects.status_body(
            400, "BadRequest", "the namespace of the provided object does not match the namespace sent on the request"))


def validate_job(job, namespace):
    meta = job.setdefault("metadata", {})
    check_namespace(meta, namespace)
    causes = _Causes()
    _meta_checks(causes, meta, namespace)
    name = meta.get("name") or ""
    if len(name) > 63:
        causes.bad("spec.template.labels", name, "must be no more than 63 characters")
    spec = job.get("spec") or {}
    if spec.get("backoffLimit") is not None and spec["backoffLimit"] < 0:
        causes.bad("spec.backoffLimit", spec["backoffLimit"], "must be greater than or equal to 0")
    template = spec.get("template") or {}
    tmeta = template.get("metadata") or {}
    _check_labels(causes, "spec.template.metadata.labels", tmeta.get("labels"))
    _check_annotations(causes, "spec.template.metadata.annotations", tmeta.get("annotations"))
    validate_pod_spec(causes, template.get("spec") or {}, "spec.template.spec", True)
    if causes.items:
        raise ApiError(422, objects.invalid("Job", name, causes.items))


def validate_pod(pod, namespace):
    meta = pod.setdefault("metadata", {})
    check_namespace(meta, namespace)
    causes = _Causes()
    _meta_checks(causes, meta, namespace)
    validate_pod_spec(causes, pod.get("spec") or {}, "spec", False)
    if causes.items:
        raise ApiError(422, objects.invalid("Pod", meta.get("name") or "", causes.items))


def validate_service(svc, namespace, node_port_taken):
    meta = svc.setdefault("metadata", {})
    check_namespace(meta, namespace)
    causes = _Causes()
    _meta_checks(causes, meta, namespace, subdomain=False)
    spec = svc.get("spec") or {}
    stype = spec.get("type") or "ClusterIP"
    types = ["ClusterIP", "ExternalName", "LoadBalancer", "NodePort"]
    if stype not in types:
        causes.unsupported("spec.type", stype, types)
    ports = spec.get("ports") or []
    if not ports and stype != "ExternalName":
        causes.required("spec.ports")
    names = set()
    seen = set()
    for i, p in enumerate(ports):
        pfield = "spec.ports[%d]" % i
        # One port number is served once per protocol.
        key = (p.get("port"), p.get("protocol") or "TCP")
        if key in seen:
            causes.duplicate(pfield, "%s/%s" % key)
        seen.add(key)
        pname = p.get("name") or ""
        if len(ports) > 1 and not pname:
            causes.required(pfield + ".name")
        elif pname:
            _check_name(causes, pfield + ".name", pname, DNS1123_LABEL, "label", 63)
            if pname in names:
                causes.duplicate(pfield + ".name", pname)
            names.add(pname)
        port = p.get("port")
        if not port:
            causes.required(pfield + ".port")
        elif not 1 <= port <= 65535:
            causes.bad(pfield + ".port", port, "must be between 1 and 65535, inclusive")
        proto = p.get("protocol") or "TCP"
        if proto not in ("SCTP", "TCP", "UDP"):
            causes.unsupported(pfield + ".protocol", proto, ["SCTP", "TCP", "UDP"])
        target = p.get("targetPort")
        if isinstance(target, bool) or (target is not None and not isinstance(target, (int, str))):
            raise ApiError(400, objects.status_body(400, "BadRequest", "json: cannot unmarshal into intstr"))
        if isinstance(target, int) and target != 0 and not 1 <= target <= 65535:
            causes.bad(pfield + ".targetPort", target, "must be between 1 and 65535, inclusive")
        if isinstance(target, str) and target and not IANA_SVC_NAME.match(target):
            causes.bad(pfield + ".targetPort", target, "must contain only lower-case alphanumerics and '-'")
        node_port = p.get("nodePort")
        if node_port:
            if stype not in ("NodePort", "LoadBalancer"):
                causes.items.append(("FieldValueForbidden", pfield + ".nodePort",
                                     "Forbidden: may not be used when `type` is '%s'" % stype))
            elif not 30000 <= node_port <= 32767:
                causes.bad(pfield + ".nodePort", node_port,
                           "provided port is not in the valid range. The range of valid ports is 30000-32767")
            elif node_port_taken(node_port):
                causes.bad(pfield + ".nodePort", node_port, "provided port is already allocated")
    _check_labels(causes, "spec.selector", spec.get("selector"))
    cip = spec.get("clusterIP")
    if cip not in (None, "", "None") and not re.match(r"^\d+\.\d+\.\d+\.\d+$", cip):
        causes.bad("spec.clusterIPs[0]", cip, "must be a valid IP address")
    if causes.items:
        raise ApiError(422, objects.invalid("Service", meta.get("name") or "", causes.items))
