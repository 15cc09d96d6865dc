"""The kubelet's expansion of a container's texts before it runs the container (Kubernetes 1.20:
third_party/forked/golang/expansion, pkg/kubelet/kubelet_pods.go makeEnvironmentVariables and
pkg/kubelet/container/helpers.go ExpandContainerCommandAndArgs), ported as it is written:

- an environment value that is not empty is expanded against the variables declared before it
  (a later entry of the same name replaces an earlier one) and the service variables;
- every word of the command and the args is expanded against the container's final variables;
- the working directory and a lifecycle hook's command are not expanded.

In a text, "$$" is one "$", "$(NAME)" the value of NAME (left as it is when no variable has that
name), and every other "$" stays as it is, as does an unclosed "$(".
"""

# The variables of the cluster's own Service ("kubernetes" in "default"), which the kubelet gives
# every container whatever its pod's enableServiceLinks says.
MASTER_SERVICE_ENV = {
    "KUBERNETES_SERVICE_HOST": "10.96.0.1", "KUBERNETES_SERVICE_PORT": "443",
    "KUBERNETES_SERVICE_PORT_HTTPS": "443", "KUBERNETES_PORT": "tcp://10.96.0.1:443",
    "KUBERNETES_PORT_443_TCP": "tcp://10.96.0.1:443", "KUBERNETES_PORT_443_TCP_PROTO": "tcp",
    "KUBERNETES_PORT_443_TCP_PORT": "443", "KUBERNETES_PORT_443_TCP_ADDR": "10.96.0.1",
}

OPERATOR = "$"
OPENER = "("
CLOSER = ")"


def _syntax_wrap(name):
    return OPERATOR + OPENER + name + CLOSER


def mapping_for(*contexts):
    """A mapping for `expand`: a name's value from the first context that has it, else the name
    wrapped in the expansion's own syntax."""
    def mapping(name):
        for context in contexts:
            if name in context:
                return context[name]
        return _syntax_wrap(name)
    return mapping


def _read_variable_name(data):
    """(what was read, whether it is a variable name, how many bytes were taken) from the UTF-8
    bytes after a "$". The kubelet works on bytes: a "$" before a character of more than one byte
    gives "$" and that first byte taken as a character of its own (Go's string(byte)), which the
    character's other bytes then follow, so the text is no longer what it was."""
    first = data[0]
    if first == ord(OPERATOR):
        return data[0:1], False, 1
    if first == ord(OPENER):
        for i in range(1, len(data)):
            if data[i] == ord(CLOSER):
                return data[1:i], True, i + 1
        return (OPERATOR + OPENER).encode(), False, 1
    return (OPERATOR + chr(first)).encode(), False, 1


def _bytes(text):
    # a byte that is no UTF-8 of its own (left by an earlier expansion) stands for itself
    return text.encode("utf-8", "surrogateescape")


def expand(text, mapping):
    data = _bytes(text)
    out = []
    checkpoint = 0
    cursor = 0
    while cursor < len(data):
        if data[cursor] == ord(OPERATOR) and cursor + 1 < len(data):
            out.append(data[checkpoint:cursor])
            read, is_var, advance = _read_variable_name(data[cursor + 1:])
            out.append(_bytes(mapping(read.decode("utf-8", "surrogateescape"))) if is_var else read)
            cursor += advance
            checkpoint = cursor + 1
        cursor += 1
    return (b"".join(out) + data[checkpoint:]).decode("utf-8", "surrogateescape")


def container_env(container, service_env=MASTER_SERVICE_ENV):
    """The container's variables as the kubelet gives them to it: {name: value}, each declared
    value expanded in order, then the service variables that no declared one replaces."""
    service_env = dict(service_env or {})
    declared = {}
    mapping = mapping_for(declared, service_env)
    for entry in container.get("env") or []:
        value = entry.get("value") or ""
        if value:
            value = expand(value, mapping)
        service_env.pop(entry.get("name"), None)
        declared[entry.get("name")] = value
    result = dict(declared)
    for name, value in service_env.items():
        result.setdefault(name, value)
    return result


def expanded_container(container, service_env=MASTER_SERVICE_ENV):
    """A copy of the container as the kubelet runs it: its command and args expanded against its
    variables, and its env entries holding their expanded values."""
    env = container_env(container, service_env)
    mapping = mapping_for(env)
    ran = dict(container)
    for key in ("command", "args"):
        if container.get(key):
            ran[key] = [expand(word, mapping) for word in container[key]]
    if container.get("env"):
        ran["env"] = [dict(entry, value=env.get(entry.get("name"), "")) for entry in container["env"]]
    return ran
