"""The log model of the reader's generative test (tests/cpp/vorlent/impls/kubernetes/LogModel.hpp)
against the kubelet's own log code: the C++ test KubeletReadLogsModelTest has kubeletlogs serve the
model's log files and compares with the model's rendering. It needs kubeletlogs (QUARVEL_KUBE_BIN,
as the other tests here) and the C++ test program (QUARVEL_BINARY_DIR, as the end-to-end suite);
CTest runs before kubeletlogs is known and skips it."""

import os
import subprocess

import pytest

KUBE_BIN = os.environ.get("QUARVEL_KUBE_BIN", "")
READER = os.path.join(KUBE_BIN, "kubeletlogs")
PROGRAM = os.path.join(os.environ.get("QUARVEL_BINARY_DIR", ""), "tests", "cpp", "test_vorlent_impls_kubernetes")


@pytest.mark.skipif(not os.access(READER, os.X_OK),
                    reason="kubeletlogs not built: set QUARVEL_KUBE_BIN (tools/realcluster/build.sh)")
@pytest.mark.skipif(not os.access(PROGRAM, os.X_OK),
                    reason="C++ tests not built: set QUARVEL_BINARY_DIR")
def test_the_kubelets_own_code_serves_the_models_log_files_as_the_model_renders_them():
    result = subprocess.run([PROGRAM, "--gtest_filter=KubeletReadLogsModelTest.*", "--gtest_brief=1"],
                            env=dict(os.environ, QUARVEL_KUBE_BIN=KUBE_BIN), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    output = result.stdout.decode(errors="replace")
    assert result.returncode == 0, output
    # run, not skipped nor filtered away
    assert "[  PASSED  ] 1 test" in output and "SKIPPED" not in output, output
