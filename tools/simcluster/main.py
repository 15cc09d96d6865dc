"""Command line of the simulated cluster."""

import argparse
import asyncio
import json
import os
import shutil
import signal
import ssl
import sys
import tempfile

from aiohttp import web

from . import rbac
from .certs import make_certificates
from .cluster import JOB_CONTROLLERS
from .objects import NAMESPACE
from .server import SimServer

HOST = "127.0.0.1"


def parse_args(argv):
    p = argparse.ArgumentParser(prog="simcluster", description="Simulated Kubernetes API server for tests.")
    p.add_argument("--port", type=int, default=0, help="plain HTTP port (0: any free port)")
    p.add_argument("--https-port", type=int, default=0, help="HTTPS port (0: any free port)")
    p.add_argument("--token", default="simcluster-token", help="bearer token that requests must carry")
    p.add_argument("--no-token", action="store_true", help="accept requests without a token")
    p.add_argument("--info-file", help="write the start-up information (JSON) to this file as well")
    p.add_argument("--cert-dir", help="where to put the CA and server certificate (default: a temporary dir)")
    p.add_argument("--san", default="IP:127.0.0.1,IP:::1,DNS:localhost",
                   help="subjectAltName of the server certificate")
    p.add_argument("--host", default=HOST, choices=(HOST, "::1"), help="address to listen on (127.0.0.1 or ::1)")
    p.add_argument("--path-prefix", default="",
                   help="serve the API below this path, as an API server reached through a proxy")
    p.add_argument("--rbac", metavar="FILE",
                   help="a manifest whose Roles in the namespace give the token's rights; other requests get 403")
    p.add_argument("--tls-min-version", choices=("1.2", "1.3"), default="1.2",
                   help="oldest TLS version that the HTTPS port accepts")
    p.add_argument("--chunk-threshold", type=int, default=2048,
                   help="JSON bodies of at least this size are sent chunked (0: never)")
    p.add_argument("--job-controller", choices=JOB_CONTROLLERS, default="1.20",
                   help="the Job controller to act as: 1.20's (default), or a current one (1.31 on)")
    p.add_argument("--defaults", help="JSON object merged into the default pod script")
    p.add_argument("--pending-seconds", type=float)
    p.add_argument("--run-seconds", type=float)
    p.add_argument("--exit-code", type=int)
    p.add_argument("--output", action="append", help="a piece of console output (repeatable)")
    p.add_argument("--output-interval", type=float)
    p.add_argument("--metrics-delay", type=float)
    return p.parse_args(argv)


async def serve(args):
    own_dir = args.cert_dir is None
    cert_dir = args.cert_dir or tempfile.mkdtemp(prefix="simcluster-")
    ca, cert, key = make_certificates(cert_dir, args.san)
    prefix = args.path_prefix.rstrip("/")
    if prefix and not prefix.startswith("/"):
        prefix = "/" + prefix
    rules = rbac.load_rules(args.rbac, NAMESPACE) if args.rbac else None
    server = SimServer(token=None if args.no_token else args.token, chunk_threshold=args.chunk_threshold,
                       path_prefix=prefix, rbac_rules=rules, job_controller=args.job_controller)
    defaults = json.loads(args.defaults) if args.defaults else {}
    for opt, key_name in (("pending_seconds", "pendingSeconds"), ("run_seconds", "runSeconds"),
                          ("exit_code", "exitCode"), ("output", "output"), ("output_interval", "outputInterval"),
                          ("metrics_delay", "metricsDelaySeconds")):
        if getattr(args, opt) is not None:
            defaults[key_name] = getattr(args, opt)
    server.cluster.defaults.update(defaults)

    runner = web.AppRunner(server.app, access_log=None, handle_signals=False)
    await runner.setup()
    http_site = web.TCPSite(runner, args.host, args.port)
    await http_site.start()
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.minimum_version = ssl.TLSVersion.TLSv1_3 if args.tls_min_version == "1.3" else ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(cert, key)
    https_site = web.TCPSite(runner, args.host, args.https_port, ssl_context=tls)
    await https_site.start()
    http_port = http_site._server.sockets[0].getsockname()[1]
    https_port = https_site._server.sockets[0].getsockname()[1]
    host = "[%s]" % args.host if ":" in args.host else args.host
    info = {"http_port": http_port, "https_port": https_port,
            "http_url": "http://%s:%d%s" % (host, http_port, prefix),
            "https_url": "https://%s:%d%s" % (host, https_port, prefix),
            "path_prefix": prefix, "ca_file": ca, "token": None if args.no_token else args.token,
            "namespace": server.namespace, "control_url": "http://%s:%d/_sim" % (host, http_port),
            "pid": os.getpid()}
    line = json.dumps(info)
    if args.info_file:
        tmp = args.info_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(line + "\n")
        os.replace(tmp, args.info_file)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

    stop = asyncio.Event()
    loop = asyncio.get_event_loop()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        loop.add_signal_handler(sig, stop.set)
    try:
        await stop.wait()
    finally:
        server.cluster.reset()
        await runner.cleanup()
        if own_dir:
            shutil.rmtree(cert_dir, ignore_errors=True)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    asyncio.run(serve(args))
