"""Role-based access as a real API server applies it to the requests the
plugin makes: the Roles of a manifest (YAML, as `kubectl apply -f` takes it)
give the token's rights in the namespace; every other request is refused
with 403 Forbidden."""

import re

import yaml

# API paths: (group, version prefix) and what follows the namespace.
_NAMESPACED = re.compile(r"^/(?:api/v1|apis/(?P<group>[^/]+)/[^/]+)/namespaces/(?P<ns>[^/]+)/"
                         r"(?P<resource>[^/]+)(?:/(?P<name>[^/]+)(?:/(?P<sub>[^/]+))?)?$")
_CLUSTER = re.compile(r"^/(?:api/v1|apis/(?P<group>[^/]+)/[^/]+)/(?P<resource>[^/]+)$")

# Connecting to exec and attach over a websocket is a GET; newer API servers check "create"
# on top of "get" for it, as they would for the POST of a SPDY upgrade.
_CONNECT_SUBRESOURCES = ("exec", "attach", "portforward")


def load_rules(path, namespace):
    """The rules of every Role for the namespace in the manifest file."""
    rules = []
    with open(path) as f:
        for doc in yaml.safe_load_all(f):
            if not doc or doc.get("kind") != "Role":
                continue
            if (doc.get("metadata") or {}).get("namespace", namespace) != namespace:
                continue
            rules.extend(doc.get("rules") or [])
    return rules


def attributes(method, path, query):
    """(namespace, group, resource, verbs) that a request needs, all of the verbs; None for a
    path that no rule governs (version, health)."""
    m = _NAMESPACED.match(path)
    if m is None:
        c = _CLUSTER.match(path)
        if c is None:
            return None
        # A cluster-wide list: a Role never grants it.
        return (None, c.group("group") or "", c.group("resource"), ["list"])
    group = m.group("group") or ""
    resource = m.group("resource")
    name, sub = m.group("name"), m.group("sub")
    if sub:
        resource += "/" + sub
    watch = query.get("watch") in ("true", "1")
    if method == "GET":
        if sub in _CONNECT_SUBRESOURCES:
            verbs = ["get", "create"]
        elif name:
            verbs = ["get"]
        else:
            verbs = ["watch" if watch else "list"]
    elif method == "POST":
        verbs = ["create"]
    elif method == "DELETE":
        verbs = ["delete" if name else "deletecollection"]
    elif method == "PUT":
        verbs = ["update"]
    elif method == "PATCH":
        verbs = ["patch"]
    else:
        verbs = [method.lower()]
    return (m.group("ns"), group, resource, verbs)


def _allows(rule, group, resource, verb):
    def has(key, value):
        values = rule.get(key) or []
        return "*" in values or value in values
    return has("apiGroups", group) and has("resources", resource) and has("verbs", verb)


def check(rules, namespace, method, path, query):
    """None when allowed; else the message of the 403 Status."""
    attrs = attributes(method, path, query)
    if attrs is None:
        return None
    ns, group, resource, verbs = attrs
    for verb in verbs:
        if ns == namespace and any(_allows(rule, group, resource, verb) for rule in rules):
            continue
        what = resource.split("/")[0] + ("." + group if group else "")
        sub = (' subresource "%s"' % resource.split("/")[1]) if "/" in resource else ""
        where = ' in the namespace "%s"' % ns if ns else " at the cluster scope"
        return ('%s is forbidden: User "system:serviceaccount:quarvel:quarvel-vorlent" cannot %s resource "%s"%s '
                'in API group "%s"%s' % (what, verb, resource.split("/")[0], sub, group, where))
    return None
