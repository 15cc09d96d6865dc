"""A throw-away certificate authority and server certificate, made with the
openssl command at start-up."""

import os
import subprocess

# libfaketime, where installed (tools/setup.sh installs it).
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def make_certificates(directory, san="IP:127.0.0.1,DNS:localhost"):
    """Writes ca.pem, server.pem and server.key into directory; returns their paths."""
    os.makedirs(directory, exist_ok=True)
    ca_key = os.path.join(directory, "ca.key")
    ca_pem = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    pem = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    # Valid from a day before now, as a real cluster's certificates are, so that a client whose
    # clock has been set back (a test steps the plugin's clock back an hour) still trusts them.
    env = dict(os.environ)
    if os.path.exists(FAKETIME_LIBRARY):
        env.update(LD_PRELOAD=FAKETIME_LIBRARY, FAKETIME="-1d")

    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=env)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "8", "-subj", "/CN=simcluster-ca",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=simcluster-apiserver")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % san)
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem,
        "-days", "8", "-extfile", ext)
    return ca_pem, pem, key
