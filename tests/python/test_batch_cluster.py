"""--cluster local: a cluster that only the batch's own process can use. Another Unix user (nobody) can
neither submit work to it, with a certificate of its own or in the clear, nor find it listening anywhere but
on the loopback; the same probe does reach a cluster without security, so it is not failing for its own
reasons."""
import json
import os
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from processes import descendants

NOBODY = 65534

# Run as nobody: connect to the scheduler at argv[1] and run os.getuid there; prints what happened.
PROBE = r"""
import json, os, sys
from distributed import Client
from distributed.security import Security

address = sys.argv[1]
attempts = {"own certificate": dict(address=address, security=Security.temporary()),
            "in the clear": dict(address=address.replace("tls://", "tcp://"))}
outcome = {}
for name, options in attempts.items():
    if name == "own certificate" and not address.startswith("tls://"):
        continue
    try:
        with Client(options.pop("address"), timeout=5, **options) as client:
            outcome[name] = "ran as uid %d" % client.submit(os.getuid, pure=False).result(timeout=30)
    except Exception as error:
        outcome[name] = "refused: " + type(error).__name__
print(json.dumps({"probe uid": os.getuid(), **outcome}))
"""


def probe_as_nobody(address):
    result = subprocess.run([sys.executable, "-c", PROBE, address], user=NOBODY, group=NOBODY, extra_groups=[],
                            capture_output=True, text=True, timeout=120, cwd="/", env={**os.environ, "HOME": "/"})
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def listeners(pids):
    """The local addresses on which those processes listen for TCP connections, from ss."""
    lines = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout.splitlines()
    return sorted(line.split()[3] for line in lines if any(f"pid={pid}," in line for pid in pids))


pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a probe as another user")


def test_another_user_cannot_use_the_local_cluster():
    from distributed import Client

    from tvsplit._cluster import private_cluster

    with private_cluster(2) as (cluster, security):
        with Client(cluster, security=security) as client:
            assert client.submit(os.getuid, pure=False).result() == os.getuid()  # its own client can
        address = cluster.scheduler_address
        assert address.startswith("tls://127.0.0.1:")
        pids = {os.getpid(), *descendants(os.getpid())}
        listening = listeners(pids)
        outcome = probe_as_nobody(address)

    # scheduler, its HTTP server, two nannies and two workers with theirs: all on the loopback
    assert len(listening) >= 7, listening
    assert address.removeprefix("tls://") in listening
    assert all(entry.startswith("127.0.0.1:") for entry in listening), listening
    assert outcome.pop("probe uid") == NOBODY
    assert sorted(outcome) == ["in the clear", "own certificate"]
    assert all(told.startswith("refused: ") for told in outcome.values()), outcome


def test_the_probe_reaches_a_cluster_without_security():
    from distributed import LocalCluster

    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, host="127.0.0.1",
                      protocol="tcp://", dashboard_address=None) as cluster:
        outcome = probe_as_nobody(cluster.scheduler_address)
    assert outcome == {"probe uid": NOBODY, "in the clear": f"ran as uid {os.getuid()}"}


def test_the_local_cluster_serves_no_dashboard():
    from tvsplit._cluster import private_cluster

    with private_cluster(1) as (cluster, _):
        port = cluster.scheduler.http_server.port
        for page in ("/status", "/info/main/workers.html", "/json/identity.json", "/health", "/metrics"):
            with pytest.raises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(f"http://127.0.0.1:{port}{page}", timeout=30)
            assert refused.value.code == 404, page
