import pytest

from simcluster.control import SimCluster

import kubernetes.client


@pytest.fixture(scope="session")
def sim_process():
    sim = SimCluster.start()
    yield sim
    sim.stop()


@pytest.fixture
def sim(sim_process):
    """The running simulated cluster, reset before each test, with fast pods."""
    sim_process.reset()
    sim_process.set_defaults(scheduleSeconds=0.01, pendingSeconds=0.05, outputInterval=0.02, runSeconds=0.2,
                             metricsDelaySeconds=0.2)
    return sim_process


def make_client(sim, token=None):
    config = kubernetes.client.Configuration()
    config.host = sim.https_url
    config.ssl_ca_cert = sim.ca_file
    config.verify_ssl = True
    config.api_key = {"authorization": "Bearer " + (token or sim.token)}
    return kubernetes.client.ApiClient(config)


@pytest.fixture
def kube(sim):
    client = make_client(sim)
    yield client
    client.close()
