"""Object helpers shared by the simulated API server: times, Status bodies,
quantity canonicalisation and the "omit empty fields" rule of the Go encoder."""

import datetime
import fractions
import random
import re
import string
import uuid

NAMESPACE = "quarvel"


def now_ts(delta_seconds=0.0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=delta_seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def new_uid():
    return str(uuid.uuid4())


_SUFFIX_ALPHABET = "bcdfghjklmnpqrstvwxz2456789"


def random_suffix(n=5):
    return "".join(random.choice(_SUFFIX_ALPHABET) for _ in range(n))


def status_body(code, reason, message, details=None):
    body = {
        "kind": "Status",
        "apiVersion": "v1",
        "metadata": {},
        "status": "Failure",
        "message": message,
        "reason": reason,
    }
    if details:
        body["details"] = details
    body["code"] = code
    return body


# Resource names as the API server names them in messages and Status details.
RESOURCE_TEXT = {
    "jobs": ("jobs.batch", "batch", "jobs"),
    "pods": ("pods", None, "pods"),
    "services": ("services", None, "services"),
    "podmetrics": ("podmetrics.metrics.k8s.io", "metrics.k8s.io", "pods"),
}


def not_found(resource, name):
    text, group, kind = RESOURCE_TEXT[resource]
    details = {"name": name}
    if group:
        details["group"] = group
    details["kind"] = kind
    return status_body(404, "NotFound", '%s "%s" not found' % (text, name), details)


def already_exists(resource, name):
    text, group, kind = RESOURCE_TEXT[resource]
    details = {"name": name}
    if group:
        details["group"] = group
    details["kind"] = kind
    return status_body(409, "AlreadyExists", '%s "%s" already exists' % (text, name), details)


def invalid(kind_name, name, causes):
    """422 Invalid with field causes: causes is a list of (reason, field, message)."""
    group = "batch" if kind_name == "Job" else None
    qualified = kind_name + (".batch" if group else "")
    parts = ["%s: %s" % (field, msg) for (_reason, field, msg) in causes]
    message = '%s "%s" is invalid: ' % (qualified, name)
    message += parts[0] if len(parts) == 1 else "[" + ", ".join(parts) + "]"
    details = {"name": name}
    if group:
        details["group"] = group
    details["kind"] = kind_name
    details["causes"] = [{"reason": r, "message": m, "field": f} for (r, f, m) in causes]
    return status_body(422, "Invalid", message, details)


# ---------------------------------------------------------------------------
# Quantities (resource.Quantity): parse and write back in canonical form.

_QUANTITY_RE = re.compile(r"^([+-]?[0-9]*\.?[0-9]*)([eEinumkKMGTP]*[-+]?[0-9]*)$")
_DECIMAL_SUFFIX = {"n": -9, "u": -6, "m": -3, "": 0, "k": 3, "M": 6, "G": 9, "T": 12, "P": 15, "E": 18}
_BINARY_SUFFIX = {"Ki": 10, "Mi": 20, "Gi": 30, "Ti": 40, "Pi": 50, "Ei": 60}


class QuantityError(ValueError):
    pass


def parse_quantity(text):
    """Returns (value as Fraction, format) with format "DecimalSI", "BinarySI" or "DecimalExponent"."""
    if not isinstance(text, str) or not text:
        raise QuantityError("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'")
    m = _QUANTITY_RE.match(text)
    if not m or not m.group(1) or m.group(1) in "+-." or m.group(1).count(".") > 1:
        raise QuantityError("quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'")
    number = fractions.Fraction(m.group(1))
    suffix = m.group(2)
    if suffix in _DECIMAL_SUFFIX:
        return number * fractions.Fraction(10) ** _DECIMAL_SUFFIX[suffix], "DecimalSI"
    if suffix in _BINARY_SUFFIX:
        return number * (2 ** _BINARY_SUFFIX[suffix]), "BinarySI"
    em = re.match(r"^[eE]([-+]?[0-9]+)$", suffix)
    if em:
        return number * fractions.Fraction(10) ** int(em.group(1)), "DecimalExponent"
    raise QuantityError("unable to parse quantity's suffix")


def _round_up_nano(value):
    scaled = value * 10 ** 9
    whole = -((-scaled.numerator) // scaled.denominator)
    return fractions.Fraction(whole, 10 ** 9)


def canonical_quantity(text):
    value, fmt = parse_quantity(text)
    value = _round_up_nano(value)
    sign = "-" if value < 0 else ""
    value = abs(value)
    if fmt == "BinarySI" and value.denominator == 1 and value >= 1024:
        n = value.numerator
        best = ""
        mant = n
        for suffix, shift in sorted(_BINARY_SUFFIX.items(), key=lambda kv: kv[1]):
            if n % (2 ** shift) == 0:
                best, mant = suffix, n >> shift
        return sign + str(mant) + best
    if fmt == "BinarySI" and value.denominator == 1:
        return sign + str(value.numerator)
    if value == 0:
        return "0"
    # Decimal forms: the largest exponent (a multiple of 3) leaving an integer mantissa.
    exponent = -9
    for e in range(18, -10, -3):
        mant = value / fractions.Fraction(10) ** e
        if mant.denominator == 1:
            exponent = e
            break
    mant = value / fractions.Fraction(10) ** exponent
    if fmt == "DecimalExponent":
        return sign + str(mant.numerator) + ("e%d" % exponent if exponent else "")
    suffix = {v: k for k, v in _DECIMAL_SUFFIX.items()}[exponent]
    return sign + str(mant.numerator) + suffix


# ---------------------------------------------------------------------------
# The Go encoder leaves out fields tagged omitempty when they hold their zero
# value. Free-form maps (labels, annotations, selectors, limits) keep every entry.

_FREE_MAPS = {"annotations", "labels", "selector", "matchLabels", "nodeSelector", "limits", "requests", "data"}
_KEEP_EMPTY_OBJECTS = {"resources", "securityContext", "status", "loadBalancer", "emptyDir", "metadata",
                       "lastState", "uncountedTerminatedPods", "state"}
_KEEP_ZERO_INTS = {"containerPort", "port", "exitCode", "restartCount", "backoffLimit", "runAsUser",
                   "runAsGroup", "ready", "completions", "parallelism", "terminationGracePeriodSeconds",
                   "priority", "nodePort", "targetPort", "terminating"}


def omit_empty(value, key=None):
    if isinstance(value, dict):
        if key in _FREE_MAPS:
            return dict(value)
        out = {}
        for k, v in value.items():
            if v is None:
                continue
            v = omit_empty(v, k)
            if v == "" or v is False or v == []:
                continue
            if v == {} and k not in _KEEP_EMPTY_OBJECTS:
                continue
            if isinstance(v, int) and not isinstance(v, bool) and v == 0 and k not in _KEEP_ZERO_INTS:
                continue
            out[k] = v
        return out
    if isinstance(value, list):
        return [omit_empty(v, None) for v in value]
    return value


DNS1123_LABEL = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
DNS1123_SUBDOMAIN = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$")
DNS1035_LABEL = re.compile(r"^[a-z]([-a-z0-9]*[a-z0-9])?$")
QUALIFIED_NAME = re.compile(r"^([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]$")
LABEL_VALUE = re.compile(r"^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$")
ENV_NAME = re.compile(r"^[-._a-zA-Z][-._a-zA-Z0-9]*$")
IANA_SVC_NAME = re.compile(r"^[a-z0-9]([a-z0-9-]*[a-z0-9])?$")

ALPHANUM = string.ascii_lowercase + string.digits
