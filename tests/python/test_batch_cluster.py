"""--cluster local: a cluster that only the batch's own process can use. Another Unix user (nobody) gets
no answer from any of its listeners, with a certificate of its own or in the clear, and the batch listens on
the loopback only; the same probe does get answers from a cluster without security, so it is not failing
for reasons of its own."""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from processes import descendants, wait_until
from support import PNGSUITE

NOBODY = 65534

# Run as nobody: asks every address given for its identity, with a certificate of its own and in the
# clear, all at once; prints what each attempt got.
PROBE = r"""
import asyncio, json, sys
from distributed.comm import connect
from distributed.security import Security

async def attempt(address, **arguments):
    try:
        comm = await connect(address, timeout=5, **arguments)
    except Exception as error:
        return "refused: " + type(error).__name__
    try:
        await comm.write({"op": "identity", "reply": True})
        return "answered by a " + (await asyncio.wait_for(comm.read(), 30))["type"]
    except Exception as error:
        return "refused: " + type(error).__name__
    finally:
        comm.abort()

async def main(addresses):
    own = Security.temporary().get_connection_args("client")
    ways = {"own certificate": lambda a: attempt("tls://" + a, **own), "in the clear": lambda a: attempt("tcp://" + a)}
    keys = [(a, way) for a in addresses for way in ways]
    told = await asyncio.gather(*(ways[way](a) for a, way in keys))
    outcome = {}
    for (a, way), what in zip(keys, told):
        outcome.setdefault(a, {})[way] = what
    print(json.dumps(outcome))

asyncio.run(main(sys.argv[1:]))
"""


def probe_as_nobody(addresses):
    """{address: {way: what the attempt got}} for attempts made as nobody."""
    result = subprocess.run(
        [sys.executable, "-c", PROBE, *addresses],
        user=NOBODY,
        group=NOBODY,
        extra_groups=[],
        capture_output=True,
        text=True,
        timeout=120,
        cwd="/",
        env={**os.environ, "HOME": "/"},
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def listeners(pids):
    """The local addresses on which those processes listen for TCP connections, from ss."""
    lines = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout.splitlines()
    return sorted(line.split()[3] for line in lines if any(f"pid={pid}," in line for pid in pids))


pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a probe as another user")


def test_another_user_gets_no_answer_from_the_local_cluster():
    from distributed import Client

    from tvsplit._cluster import private_cluster

    before = set(listeners({os.getpid()}))
    with private_cluster(2) as (cluster, security):
        with Client(cluster, security=security) as client:
            assert client.submit(os.getuid, pure=False).result() == os.getuid()  # its own client can
        pids = {os.getpid(), *descendants(os.getpid())}
        listening = [address for address in listeners(pids) if address not in before]
        outcome = probe_as_nobody(listening)
    # the scheduler and its HTTP server, two nannies, two workers and their HTTP servers
    assert len(listening) == 8 and cluster.scheduler_address.removeprefix("tls://") in listening, listening
    assert all(address.startswith("127.0.0.1:") for address in listening), listening
    answers = [what for attempts in outcome.values() for what in attempts.values()]
    assert len(answers) == 16 and all(what.startswith("refused: ") for what in answers), outcome


def test_the_probe_gets_answers_from_a_cluster_without_security():
    from distributed import LocalCluster

    with LocalCluster(
        n_workers=1,
        threads_per_worker=1,
        processes=False,
        host="127.0.0.1",
        protocol="tcp://",
        dashboard_address=None,
    ) as cluster:
        address = cluster.scheduler_address.removeprefix("tcp://")
        outcome = probe_as_nobody([address])
    assert outcome[address]["in the clear"] == "answered by a Scheduler"


def test_the_local_cluster_serves_no_dashboard():
    from tvsplit._cluster import private_cluster

    with private_cluster(1) as (cluster, _):
        port = cluster.scheduler.http_server.port
        for page in ("/status", "/info/main/workers.html", "/json/identity.json", "/health", "/metrics"):
            with pytest.raises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(f"http://127.0.0.1:{port}{page}", timeout=30)
            assert refused.value.code == 404, page


def blocked_writing_standard_error(pid):
    """Whether the process's main thread waits in write(2, ...) (from /proc/PID/syscall: number, then
    arguments)."""
    try:
        fields = open(f"/proc/{pid}/syscall").read().split()
    except OSError:
        return False
    return fields[:2] == ["1", "0x2"]


def test_the_batch_listens_on_the_loopback_only(tmp_path):
    """A batch with --cluster local, held up while its cluster runs: its standard error is a small pipe
    that nobody reads, filled by the lines of its broken files. Every listener of the batch process and
    of its workers is on 127.0.0.1."""
    in_dir = tmp_path / "in"
    in_dir.mkdir()
    for number in range(60):
        (in_dir / f"broken_{number:02}_{'x' * 120}.png").write_bytes(b"no PNG")
    shutil.copy(PNGSUITE / "basn0g08.png", in_dir / "good.png")
    batch = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "tvsplit.batch",
            in_dir,
            tmp_path / "out",
            "--lam",
            "0.5",
            "--cluster",
            "local",
            "--workers",
            "2",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        fcntl.fcntl(batch.stderr.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        wait_until(lambda: blocked_writing_standard_error(batch.pid), what="a full standard error")
        listening = listeners({batch.pid, *descendants(batch.pid)})
    finally:
        errors = batch.stderr.read().decode()
        batch.wait(timeout=120)
    assert batch.returncode == 1 and errors.count("cannot read it") == 60, errors
    assert len(listening) == 8, listening
    assert all(address.startswith("127.0.0.1:") for address in listening), listening
