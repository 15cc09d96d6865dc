"""A test cluster made of real parts, all on 127.0.0.1: etcd (Debian's etcd-server)
with a throw-away data directory, kube-apiserver and kube-controller-manager
built from Debian's source package (tools/realcluster/build.sh), and the node
agent (nodeagent.py) in place of a kubelet and a metrics server.

The plugin's token is the one of its own service account in the namespace
`quarvel`, bound to its Role by the project's manifest (deploy/); the harness
itself uses an administrator's static token. Start and stop touch only
the processes started here.
"""

import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT_DIR = os.path.dirname(TOOLS_DIR)
NAMESPACE = "quarvel"
SERVICE_ACCOUNT = "quarvel-vorlent"
METRICS_SERVICE = "quarvel-metrics"
# The project's Role and RoleBinding for the plugin's token.
RBAC_MANIFEST = "deploy/quarvel-vorlent-rbac.yaml"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Certificates:
    """The cluster's CA, the front-proxy CA and every certificate signed by them."""

    def __init__(self, directory):
        self.dir = directory

    def path(self, name):
        return os.path.join(self.dir, name)

    def ca(self, name, cn):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.path(name + ".key"), "-out", self.path(name + ".pem"), "-days", "7", "-subj",
                "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def leaf(self, name, ca, subject, usage, san=None):
        key, csr, ext = self.path(name + ".key"), self.path(name + ".csr"), self.path(name + ".ext")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                "-out", csr, "-subj", subject)
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=%s\n" % usage)
            if san:
                f.write("subjectAltName=%s\n" % san)
        openssl("x509", "-req", "-in", csr, "-CA", self.path(ca + ".pem"), "-CAkey", self.path(ca + ".key"),
                "-CAcreateserial", "-out", self.path(name + ".pem"), "-days", "7", "-extfile", ext)

    def make(self):
        self.ca("ca", "quarvel-test-ca")
        self.ca("front-proxy-ca", "quarvel-front-proxy-ca")
        self.leaf("apiserver", "ca", "/CN=kube-apiserver", "serverAuth",
                  "IP:127.0.0.1,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default.svc")
        self.leaf("apiserver-kubelet-client", "ca", "/O=system:masters/CN=kube-apiserver-kubelet-client",
                  "clientAuth")
        self.leaf("front-proxy-client", "front-proxy-ca", "/CN=front-proxy-client", "clientAuth")
        self.leaf("node", "ca", "/CN=quarvel-node", "serverAuth",
                  "IP:127.0.0.1,DNS:localhost,DNS:%s.kube-system.svc" % METRICS_SERVICE)
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", self.path("sa.key"))
        openssl("pkey", "-in", self.path("sa.key"), "-pubout", "-out", self.path("sa.pub"))


class Process:
    """One child process with its log file."""

    def __init__(self, name, argv, log_path, env=None, cwd=None):
        self.name = name
        self.argv = argv
        self.log_path = log_path
        self.env = env
        self.cwd = cwd
        self.popen = None

    def start(self):
        log = open(self.log_path, "ab")
        self.popen = subprocess.Popen(self.argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      env=self.env, cwd=self.cwd)
        log.close()
        return self

    def running(self):
        return self.popen is not None and self.popen.poll() is None

    def stop(self, timeout=10):
        if self.popen is None:
            return
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self.popen = None

    def log_tail(self, lines=40):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


class RealCluster:
    def __init__(self, bin_dir, directory=None, keep=False):
        self.bin_dir = bin_dir
        self.keep = keep
        self.dir = directory or tempfile.mkdtemp(prefix="quarvel-realcluster-")
        self.certs = Certificates(os.path.join(self.dir, "pki"))
        self.processes = {}
        self.admin_token = base64.b16encode(os.urandom(16)).decode().lower()
        self.token = None            # the plugin's token
        self.ports = {}

    # -- addresses ------------------------------------------------------------------------
    @property
    def https_url(self):
        return "https://127.0.0.1:%d" % self.ports["apiserver"]

    @property
    def ca_file(self):
        return self.certs.path("ca.pem")

    @property
    def control_url(self):
        return "http://127.0.0.1:%d/_sim" % self.ports["control"]

    # -- life -----------------------------------------------------------------------------
    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        os.makedirs(self.certs.dir, exist_ok=True)
        self.certs.make()
        for name in ("etcd", "etcd-peer", "apiserver", "kubelet", "control"):
            self.ports[name] = free_port()
        with open(os.path.join(self.dir, "tokens.csv"), "w") as f:
            f.write('%s,quarvel-admin,quarvel-admin,"system:masters"\n' % self.admin_token)
        with open(os.path.join(self.dir, "admin.token"), "w") as f:
            f.write(self.admin_token)
        os.chmod(os.path.join(self.dir, "tokens.csv"), 0o600)
        os.chmod(os.path.join(self.dir, "admin.token"), 0o600)
        self._write_kubeconfig()

        data = os.path.join(self.dir, "etcd-data")
        etcd = "http://127.0.0.1:%d" % self.ports["etcd"]
        peer = "http://127.0.0.1:%d" % self.ports["etcd-peer"]
        self._launch("etcd", ["/usr/bin/etcd", "--name", "quarvel", "--data-dir", data,
                              "--listen-client-urls", etcd, "--advertise-client-urls", etcd,
                              "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                              "--initial-cluster", "quarvel=" + peer, "--listen-metrics-urls", "",
                              "--log-level", "warn", "--logger", "zap"])
        self._wait(lambda: self._http_ok(etcd + "/health"), 30, "etcd")
        self._start_apiserver()
        self._launch("controller-manager", [
            os.path.join(self.bin_dir, "kube-controller-manager"),
            "--kubeconfig", os.path.join(self.dir, "admin.kubeconfig"),
            "--controllers", "job,garbagecollector,serviceaccount,serviceaccount-token",
            "--leader-elect=false", "--use-service-account-credentials=false",
            "--service-account-private-key-file", self.certs.path("sa.key"),
            "--root-ca-file", self.ca_file, "--port=0", "--secure-port=0",
            "--concurrent-gc-syncs=5", "--logtostderr", "--v=1"])
        self._setup_namespace()
        self._launch("node-agent", [
            "/usr/bin/python3", "-m", "realcluster.nodeagent", "--api-url", self.https_url,
            "--token-file", os.path.join(self.dir, "admin.token"), "--ca-file", self.ca_file,
            "--cert", self.certs.path("node.pem"), "--key", self.certs.path("node.key"),
            "--kubelet-port", str(self.ports["kubelet"]), "--control-port", str(self.ports["control"]),
            "--log-dir", os.path.join(self.dir, "node-logs"), "--kubelet-logs", os.path.join(self.bin_dir, "kubeletlogs")],
            env=dict(os.environ, PYTHONPATH=TOOLS_DIR), cwd=TOOLS_DIR)
        self._wait(lambda: self._http_ok(self.control_url + "/defaults"), 30, "the node agent")
        self._wait(lambda: self._node_ready(), 30, "the node")
        self._setup_metrics()

    def _write_kubeconfig(self):
        config = {"apiVersion": "v1", "kind": "Config",
                  "clusters": [{"name": "quarvel", "cluster": {"server": "https://127.0.0.1:%d" % self.ports[
                      "apiserver"], "certificate-authority": self.ca_file}}],
                  "users": [{"name": "admin", "user": {"token": self.admin_token}}],
                  "contexts": [{"name": "quarvel", "context": {"cluster": "quarvel", "user": "admin"}}],
                  "current-context": "quarvel"}
        path = os.path.join(self.dir, "admin.kubeconfig")
        with open(path, "w") as f:
            json.dump(config, f)      # JSON is YAML
        os.chmod(path, 0o600)

    def apiserver_argv(self):
        c = self.certs.path
        return [os.path.join(self.bin_dir, "kube-apiserver"),
                "--etcd-servers", "http://127.0.0.1:%d" % self.ports["etcd"],
                "--bind-address", "127.0.0.1", "--advertise-address", "127.0.0.1",
                "--secure-port", str(self.ports["apiserver"]), "--insecure-port", "0",
                "--cert-dir", os.path.join(self.dir, "apiserver-certs"),
                "--tls-cert-file", c("apiserver.pem"), "--tls-private-key-file", c("apiserver.key"),
                "--client-ca-file", c("ca.pem"),
                "--token-auth-file", os.path.join(self.dir, "tokens.csv"),
                "--authorization-mode", "RBAC", "--anonymous-auth=false",
                "--service-account-key-file", c("sa.pub"), "--service-account-signing-key-file", c("sa.key"),
                "--service-account-issuer", "https://kubernetes.default.svc.cluster.local",
                "--service-cluster-ip-range", "10.0.0.0/24",
                "--kubelet-certificate-authority", c("ca.pem"),
                "--kubelet-client-certificate", c("apiserver-kubelet-client.pem"),
                "--kubelet-client-key", c("apiserver-kubelet-client.key"),
                "--kubelet-preferred-address-types", "InternalIP",
                "--requestheader-client-ca-file", c("front-proxy-ca.pem"),
                "--requestheader-allowed-names", "front-proxy-client",
                "--requestheader-username-headers", "X-Remote-User",
                "--requestheader-group-headers", "X-Remote-Group",
                "--requestheader-extra-headers-prefix", "X-Remote-Extra-",
                "--proxy-client-cert-file", c("front-proxy-client.pem"),
                "--proxy-client-key-file", c("front-proxy-client.key"),
                "--endpoint-reconciler-type", "none", "--profiling=false",
                "--logtostderr", "--v=1"]

    def _start_apiserver(self):
        self._launch("apiserver", self.apiserver_argv())
        self._wait(lambda: self._http_ok(self.https_url + "/readyz", token=self.admin_token), 90, "kube-apiserver")

    def restart_api_server(self, down_seconds=1.0):
        """Stops the API server and starts it again on the same port and data."""
        self.processes["apiserver"].stop()
        time.sleep(down_seconds)
        self._start_apiserver()

    def stop(self):
        for name in ("node-agent", "controller-manager", "apiserver", "etcd"):
            process = self.processes.pop(name, None)
            if process is not None:
                process.stop()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def _launch(self, name, argv, env=None, cwd=None):
        process = Process(name, argv, os.path.join(self.dir, name + ".log"), env=env, cwd=cwd).start()
        self.processes[name] = process
        return process

    def _wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            for process in self.processes.values():
                if not process.running():
                    raise RuntimeError("%s ended while waiting for %s:\n%s" % (
                        process.name, what, process.log_tail()))
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                logs = "\n".join("== %s\n%s" % (p.name, p.log_tail(15)) for p in self.processes.values())
                raise RuntimeError("timed out waiting for %s\n%s" % (what, logs))
            time.sleep(0.1)

    # -- HTTP -----------------------------------------------------------------------------
    def _http_ok(self, url, token=None):
        try:
            request = urllib.request.Request(url, headers={"Authorization": "Bearer " + token} if token else {})
            context = ssl.create_default_context(cafile=self.ca_file) if url.startswith("https") else None
            with urllib.request.urlopen(request, context=context, timeout=5) as response:
                return response.status == 200
        except (urllib.error.URLError, OSError, ValueError):
            return False

    def api(self, method, path, body=None, token=None, ok=(200, 201)):
        """One request to the API server (as the administrator unless a token is given)."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.https_url + path, data=data, method=method, headers={
            "Authorization": "Bearer " + (token or self.admin_token), "Content-Type": "application/json"})
        context = ssl.create_default_context(cafile=self.ca_file)
        try:
            with urllib.request.urlopen(request, context=context, timeout=20) as response:
                status, text = response.status, response.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        if status not in ok:
            raise RuntimeError("%s %s: %d %s" % (method, path, status, text[:500]))
        return json.loads(text) if text else None

    def get(self, path):
        return self.api("GET", path)

    # -- the namespace, the plugin's account and its rights -------------------------------
    def _node_ready(self):
        node = self.api("GET", "/api/v1/nodes/quarvel-node", ok=(200, 404))
        return node.get("kind") == "Node" and any(
            c["type"] == "Ready" and c["status"] == "True" for c in node.get("status", {}).get("conditions", []))

    def rbac_objects(self):
        """The plugin's service account, Role and RoleBinding: the project's own manifest."""
        import yaml
        with open(os.path.join(ROOT_DIR, RBAC_MANIFEST)) as f:
            return [d for d in yaml.safe_load_all(f) if d]

    COLLECTIONS = {"Namespace": "/api/v1/namespaces", "ServiceAccount": "/api/v1/namespaces/%s/serviceaccounts",
                   "Role": "/apis/rbac.authorization.k8s.io/v1/namespaces/%s/roles",
                   "RoleBinding": "/apis/rbac.authorization.k8s.io/v1/namespaces/%s/rolebindings"}

    def _create(self, obj):
        kind = obj["kind"]
        if kind not in self.COLLECTIONS:
            raise RuntimeError("the RBAC manifest holds a %s, which the test cluster does not apply" % kind)
        path = self.COLLECTIONS[kind]
        if "%s" in path:
            path = path % (obj["metadata"].get("namespace") or NAMESPACE)
        self.api("POST", path, obj, ok=(201, 409))

    def _setup_namespace(self):
        self.api("POST", "/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                                 "metadata": {"name": NAMESPACE}}, ok=(201, 409))
        objects = self.rbac_objects()
        for obj in objects:
            self._create(obj)
        bindings = [o for o in objects if o["kind"] == "RoleBinding"]
        subjects = [s for b in bindings for s in b.get("subjects") or []]
        accounts = [s for s in subjects if s["kind"] == "ServiceAccount"]
        if not accounts:
            raise RuntimeError("the RoleBinding names no service account for the plugin")
        account = accounts[0]
        self.api("POST", "/api/v1/namespaces/%s/serviceaccounts" % account.get("namespace", NAMESPACE),
                 {"apiVersion": "v1", "kind": "ServiceAccount", "metadata": {"name": account["name"]}},
                 ok=(201, 409))
        # Pods need the namespace's default service account; the plugin's token is its own account's.
        self._wait(lambda: self.api("GET", "/api/v1/namespaces/%s/serviceaccounts/default" % NAMESPACE,
                                    ok=(200, 404)).get("kind") == "ServiceAccount", 60, "the default account")
        self.token = self._wait(lambda: self._account_token(account), 60, "the plugin's token")

    def _account_token(self, account):
        namespace = account.get("namespace", NAMESPACE)
        sa = self.api("GET", "/api/v1/namespaces/%s/serviceaccounts/%s" % (namespace, account["name"]))
        for ref in sa.get("secrets") or []:
            secret = self.api("GET", "/api/v1/namespaces/%s/secrets/%s" % (namespace, ref["name"]), ok=(200, 404))
            token = (secret.get("data") or {}).get("token")
            if token:
                return base64.b64decode(token).decode()
        return None

    def _setup_metrics(self):
        port = self.ports["kubelet"]
        self.api("POST", "/api/v1/namespaces/kube-system/services", {
            "apiVersion": "v1", "kind": "Service", "metadata": {"name": METRICS_SERVICE},
            "spec": {"type": "ExternalName", "externalName": "localhost",
                     "ports": [{"name": "https", "port": port, "protocol": "TCP"}]}}, ok=(201, 409))
        with open(self.ca_file, "rb") as f:
            bundle = base64.b64encode(f.read()).decode()
        self.api("POST", "/apis/apiregistration.k8s.io/v1/apiservices", {
            "apiVersion": "apiregistration.k8s.io/v1", "kind": "APIService",
            "metadata": {"name": "v1beta1.metrics.k8s.io"},
            "spec": {"group": "metrics.k8s.io", "version": "v1beta1", "caBundle": bundle,
                     "groupPriorityMinimum": 100, "versionPriority": 100,
                     "service": {"namespace": "kube-system", "name": METRICS_SERVICE, "port": port}}},
            ok=(201, 409))

        def available():
            svc = self.api("GET", "/apis/apiregistration.k8s.io/v1/apiservices/v1beta1.metrics.k8s.io")
            return any(c["type"] == "Available" and c["status"] == "True"
                       for c in svc.get("status", {}).get("conditions", []))
        self._wait(available, 60, "the metrics APIService")

    # -- emptying the namespace between tests ---------------------------------------------
    def clear_namespace(self, timeout=30):
        base = {"jobs": "/apis/batch/v1/namespaces/%s/jobs" % NAMESPACE,
                "services": "/api/v1/namespaces/%s/services" % NAMESPACE,
                "pods": "/api/v1/namespaces/%s/pods" % NAMESPACE}
        for kind in ("jobs", "services", "pods"):
            for item in self.api("GET", base[kind])["items"]:
                self.api("DELETE", base[kind] + "/" + item["metadata"]["name"],
                         {"kind": "DeleteOptions", "apiVersion": "v1", "propagationPolicy": "Background",
                          "gracePeriodSeconds": 0}, ok=(200, 202, 404))
        self._wait(lambda: all(not self.api("GET", base[k])["items"] for k in base), timeout, "an empty namespace")


def main(argv=None):
    import argparse
    p = argparse.ArgumentParser(description="Starts the real test cluster and prints its addresses.")
    p.add_argument("--bin-dir", required=True, help="directory with kube-apiserver and kube-controller-manager")
    p.add_argument("--keep", action="store_true", help="keep the cluster's directory (logs) at exit")
    args = p.parse_args(argv)
    cluster = RealCluster(args.bin_dir, keep=args.keep).start()
    print(json.dumps({"https_url": cluster.https_url, "ca_file": cluster.ca_file, "token": cluster.token,
                      "admin_token_file": os.path.join(cluster.dir, "admin.token"),
                      "control_url": cluster.control_url, "dir": cluster.dir}), flush=True)
    try:
        import signal
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
    finally:
        cluster.stop()


if __name__ == "__main__":
    sys.exit(main())
