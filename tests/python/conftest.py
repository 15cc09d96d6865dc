import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for path in (os.path.join(ROOT, "tools"), os.path.join(ROOT, "tests", "python", "driver")):
    if path not in sys.path:
        sys.path.insert(0, path)


# Run in parallel (pytest-xdist, --dist loadgroup), each worker starts its own simulated cluster;
# the tests of the real cluster all go to one worker, so that one real cluster serves them.
REAL_CLUSTER_GROUP = "real-cluster"


def pytest_configure(config):
    config.addinivalue_line("markers", "xdist_group(name): tests that pytest-xdist runs on one worker")


@pytest.hookimpl(tryfirst=True)  # before xdist reads the groups
def pytest_collection_modifyitems(config, items):
    for item in items:
        callspec = getattr(item, "callspec", None)
        on_real = callspec is not None and callspec.params.get("cluster") == "real"
        if on_real or "real_process" in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.xdist_group(REAL_CLUSTER_GROUP))
