"""The simulated cluster as API servers are reached in the field: on an IPv6
address, below a path prefix, with TLS 1.3 only, and with RBAC enforcing the
plugin's Role."""

import json
import os
import ssl
import urllib.error
import urllib.request

import pytest

from simcluster.control import SimCluster

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
RBAC = os.path.join(REPO, "deploy", "quarvel-vorlent-rbac.yaml")
JOBS = "/apis/batch/v1/namespaces/quarvel/jobs"


def get(sim, url, context=None):
    req = urllib.request.Request(url, headers={"Authorization": "Bearer " + sim.token})
    try:
        with urllib.request.urlopen(req, timeout=10, context=context) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def test_ipv6_and_path_prefix():
    with SimCluster.start("--host", "::1", "--path-prefix", "/k8s/clusters/c-abc12/") as sim:
        assert sim.https_url.startswith("https://[::1]:") and sim.https_url.endswith("/k8s/clusters/c-abc12")
        context = ssl.create_default_context(cafile=sim.ca_file)
        status, body = get(sim, sim.https_url + JOBS, context)
        assert status == 200 and body["kind"] == "JobList"
        # Outside the prefix there is no API.
        root = sim.https_url[:-len("/k8s/clusters/c-abc12")]
        assert get(sim, root + JOBS, context)[0] == 404
        recorded = sim.requests(JOBS)
        assert recorded[0]["path"] == JOBS and recorded[0]["target"] == "/k8s/clusters/c-abc12" + JOBS


def test_tls_13_only():
    with SimCluster.start("--tls-min-version", "1.3") as sim:
        old = ssl.create_default_context(cafile=sim.ca_file)
        old.maximum_version = ssl.TLSVersion.TLSv1_2
        with pytest.raises(urllib.error.URLError):
            get(sim, sim.https_url + JOBS, old)
        assert get(sim, sim.https_url + JOBS, ssl.create_default_context(cafile=sim.ca_file))[0] == 200


def test_rbac_allows_exactly_the_roles_verbs():
    with SimCluster.start("--rbac", RBAC) as sim:
        status, _ = get(sim, sim.http_url + JOBS)
        assert status == 200
        # The Role grants no get on single Services and nothing outside the namespace.
        status, body = get(sim, sim.http_url + "/api/v1/namespaces/quarvel/services/s")
        assert status == 403 and body["reason"] == "Forbidden"
        assert 'cannot get resource "services"' in body["message"]
        assert get(sim, sim.http_url + "/api/v1/pods")[0] == 403
        assert get(sim, sim.http_url + "/api/v1/namespaces/other/pods")[0] == 403
        assert get(sim, sim.http_url + "/apis/metrics.k8s.io/v1beta1/namespaces/quarvel/pods")[0] == 403
        assert get(sim, sim.http_url + "/version")[0] == 200
        assert [r["forbidden"] for r in sim.requests()] == [False, True, True, True, True, False]
