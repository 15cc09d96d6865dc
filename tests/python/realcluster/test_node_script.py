"""The node agent reads a pod's script from its shell command line."""

import json
import os

import pytest

from realcluster.nodeagent import script_from_command

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
with open(os.path.join(ROOT, "tests", "cpp", "vorlent", "impls", "kubernetes", "fixtures", "shell.job.json")) as f:
    PLUGIN_TRAP_LINE = json.load(f)["spec"]["template"]["spec"]["containers"][0]["args"][1][:-len("echo a b c")]
# the version before this one's, which ran the trap's commands as they are named
PREVIOUS_TRAP_LINE = PLUGIN_TRAP_LINE.replace("\\unset -f command; ", "").replace("\\command ", "").replace("\\", "")


@pytest.mark.parametrize("container, output, run, exit_code", [
    ({"command": ["/bin/sh"], "args": ["-c", "echo hello from quarvel"]},
     [{"after": 0.0, "text": "hello from quarvel\n"}], 0.0, None),
    ({"command": ["/bin/sh"], "args": ["-c", "echo 'one two'; sleep 0.5; echo three\nsleep 1; exit 3"]},
     [{"after": 0.0, "text": "one two\n"}, {"after": 0.5, "text": "three\n"}], 1.0, 3),
    ({"command": ["/bin/sh"], "args": ["-c", "sleep infinity"]}, [], 3600.0, None),
    ({"command": ["/bin/sh"], "args": ["-c", "exit 7; echo never"]}, [], 0.0, 7),
    # the lines that the plugin puts (and earlier versions put) before a job's command line, to trap a stop's SIGTERM
    ({"command": ["/bin/sh"], "args": ["-c", "trap 'exit $?' TERM\necho up; sleep 1; exit 4"]},
     [{"after": 0.0, "text": "up\n"}], 1.0, 4),
    ({"command": ["/bin/sh"], "args": ["-c", "trap 'quarvel_status=$?; trap \"\" TERM; wait; case $quarvel_status in "
                                             "0|1|2) quarvel_status=143;; esac; exit $quarvel_status' TERM\n"
                                             "echo up; sleep 1; exit 4"]},
     [{"after": 0.0, "text": "up\n"}], 1.0, 4),
    ({"command": ["/bin/sh"], "args": ["-c", "trap 'quarvel_status=$?; trap \"\" TERM; set +eufx; wait; exit \"$quarvel_status\"' "
                                             "TERM; trap 'exit \"$?\"' EXIT\necho up; sleep 1; exit 4"]},
     [{"after": 0.0, "text": "up\n"}], 1.0, 4),
    # this version's, as it stands in the golden Job of a shell job (the text follows on its line)
    ({"command": ["/bin/sh"], "args": ["-c", PLUGIN_TRAP_LINE + "echo up; sleep 1; exit 4"]},
     [{"after": 0.0, "text": "up\n"}], 1.0, 4),
    ({"command": ["/bin/sh"], "args": ["-c", PREVIOUS_TRAP_LINE + "echo up; sleep 1; exit 4"]},
     [{"after": 0.0, "text": "up\n"}], 1.0, 4),
    # the line as the kubelet runs it: "$$" is "$", "$(NAME)" the variable's value
    ({"command": ["/bin/sh"], "args": ["-c", "echo '$$' '$(FOO)' a$$b '$(NONE)'; echo $$$$"],
      "env": [{"name": "FOO", "value": "x"}]},
     [{"after": 0.0, "text": "$ x a$b $(NONE)\n"}, {"after": 0.0, "text": "$$\n"}], 0.0, None),
    # a lone "$" before a character of several bytes takes its first byte alone (the kubelet works
    # on bytes): the container prints the bytes that come of it
    ({"command": ["/bin/sh"], "args": ["-c", "echo a$é"]},
     [{"after": 0.0, "text": "a$Ã\udca9\n"}], 0.0, None),
    ({"command": ["sleep", "2"]}, [], 2.0, None),
    ({"image": "busybox"}, [], 0.0, None),
    ({"command": ["/bin/sh"], "args": ["-c", "echo 'unbalanced"]}, [], 0.0, None),
    ({"command": ["/bin/sh"], "args": ["-c", 'printf "progress 10%"; sleep 0.2; printf " 20%%\\r"; echo " done"']},
     [{"after": 0.0, "text": "progress 10%"}, {"after": 0.2, "text": " 20%\r"}, {"after": 0.0, "text": " done\n"}],
     0.0, None),
])
def test_script_from_command(container, output, run, exit_code):
    script = script_from_command(container)
    assert script["output"] == output
    assert script["runSeconds"] == run
    assert script.get("exitCode") == exit_code


def test_borrowed_session_methods_find_everything_they_call():
    """The node agent borrows the simulated cluster's session methods; every method of the
    server that one of them calls must be there on the agent too, or each exec or attach on the
    real cluster fails."""
    import inspect

    from realcluster.nodeagent import NodeAgent
    from simcluster.server import SimServer

    missing = set()
    for name, member in vars(NodeAgent).items():
        function = member.__func__ if isinstance(member, staticmethod) else member
        if not inspect.isfunction(function) or getattr(SimServer, name, None) is None:
            continue
        for called in function.__code__.co_names:
            if called.startswith("_") and not called.startswith("__") and hasattr(SimServer, called) \
                    and not hasattr(NodeAgent, called):
                missing.add("%s calls %s" % (name, called))
    assert not missing
