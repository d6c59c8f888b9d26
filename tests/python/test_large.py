"""tvsplit-large against the tool: the same output bytes for every band height, with a cluster of its own or a
running one reached over TLS; the tool's messages and statuses for the same command lines; and the end of a run
that fails or is interrupted: the old outputs as they were, no temporary file, scratch folder or process left."""
import datetime
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from processes import descendants, running, spawned_workers, wait_until
from support import PNGSUITE

SCENE = Path(__file__).resolve().parents[2] / "examples" / "scene.png"
INPUT = "in.png"  # a copy of INPUT_SOURCE in each run's folder
INPUT_SOURCE = PNGSUITE / "basn2c08.png"
LARGE = [sys.executable, "-m", "tvsplit.large"]
TOOL_USAGE = b"usage: tvsplit image lambda cartoon texture "
LARGE_USAGE = (
    b"usage: tvsplit-large [--cluster local|ADDRESS] [--band-rows N] [--memory-limit SIZE] image lambda cartoon "
    b"texture "
)
# Two workers of one solver thread each: the cluster is a real one, and small whatever the machine.
SMALL_CLUSTER = ["-t", "2"]


def timeless(output):
    """The output with the timing line's figure left out (processor seconds, which differ between runs)."""
    return re.sub(rb"^time : [0-9.e+-]+ s ", b"time : T s ", output, flags=re.M)


def run(command, folder, env=None, timeout=300):
    """(status, standard output, standard error, {file name: bytes}) of a run in folder (made if missing), the
    input copy left out."""
    folder.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(command, cwd=folder, capture_output=True, timeout=timeout, env=env)
    files = {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file() and p.name != INPUT}
    return done.returncode, timeless(done.stdout), timeless(done.stderr), files


def as_the_tool_says(output):
    """The large command's messages as the tool prints them: the tool's name and usage line for its own."""
    return output.replace(LARGE_USAGE, TOOL_USAGE).replace(b"tvsplit-large: ", b"tvsplit: ")


@pytest.mark.parametrize(
    "image, own, options",
    [
        pytest.param(SCENE, ["--band-rows", "11"], [], id="scene, bands one halo high"),
        pytest.param(SCENE, ["--band-rows=40"], ["-d", "16", "-c", "fast"], id="scene, 40 rows, 16-bit, fast"),
        pytest.param(SCENE, [], ["-i", "200"], id="scene, the default band: one"),
        pytest.param(PNGSUITE / "basn0g16.png", ["--band-rows", "12"], ["-d16"], id="16-bit grey"),
        pytest.param(PNGSUITE / "basi3p08.png", ["--band-rows", "11"], ["-i", "35"], id="interlaced palette"),
        pytest.param(PNGSUITE / "basn6a08.png", ["--band-rows", "13"], ["-c", "small"], id="RGB and alpha"),
        pytest.param(PNGSUITE / "basn4a08.png", ["--band-rows", "16"], [], id="grey and alpha"),
    ],
)
def test_the_outputs_are_the_tools(image, own, options, tvsplit_exe, tmp_path):
    operands = [str(image), "0.6", "c.png", "t.png"]
    tool = run([tvsplit_exe, *options, *operands], tmp_path / "tool")
    large = run([*LARGE, *SMALL_CLUSTER, *own, *options, *operands], tmp_path / "large")
    assert large == tool, large[2]
    assert tool[:3] == (0, b"time : T s   lambda =  0.6\n", b"") and set(tool[3]) == {"c.png", "t.png"}


def tool_and_large(arguments, tvsplit_exe, tmp_path, prefix=()):
    """The tool's run and the large command's on the same arguments, each in a folder holding INPUT."""
    results = []
    for name, command in (("tool", [tvsplit_exe]), ("large", [*LARGE, *SMALL_CLUSTER])):
        folder = tmp_path / name
        folder.mkdir()
        (folder / INPUT).write_bytes(INPUT_SOURCE.read_bytes())
        results.append(run([*prefix, *command, *arguments], folder))
    return results


@pytest.mark.parametrize(
    "arguments, written",
    [
        pytest.param([], set(), id="no operand"),
        pytest.param([INPUT, "0.5", "c.png"], set(), id="three operands"),
        pytest.param([INPUT, "0.5", "c.png", "t.png", "x.png"], set(), id="extra operand"),
        pytest.param(["-x"], set(), id="unknown short option"),
        pytest.param(["--foo=3", "a"], set(), id="unknown long option"),
        pytest.param(["--quiet=1"], set(), id="a value for an option that takes none"),
        pytest.param(["--it"], set(), id="long option without its value"),
        pytest.param(["-i", "5x"], set(), id="iterations not a number"),
        pytest.param(["--thr=0"], set(), id="no thread"),
        pytest.param(["-d", "12"], set(), id="depth neither 8 nor 16"),
        pytest.param(["-cFAST"], set(), id="compression unknown"),
        pytest.param([INPUT, "-1", "c.png", "t.png"], set(), id="negative lambda"),
        pytest.param([INPUT, "nan", "c.png", "t.png"], set(), id="NaN lambda"),
        pytest.param([INPUT, "0.5", "same.png", "same.png"], set(), id="both outputs one file"),
        pytest.param(["missing.png", "0.5", "c.png", "t.png"], set(), id="missing input"),
        pytest.param([str(PNGSUITE / "xcrn0g04.png"), "0.5", "c.png", "t.png"], set(), id="not a PNG"),
        pytest.param([INPUT, "0.5", "no/c.png", "no/t.png"], set(), id="neither output can be made"),
        pytest.param(["-i", "30", INPUT, "0.5", "c.png", "."], {"c.png"}, id="the texture is a folder"),
        pytest.param(["-i", "30", INPUT, "0.5", "no/c.png", "t.png"], {"t.png"}, id="the cartoon cannot be made"),
    ],
)
def test_the_tools_messages_and_statuses(arguments, written, tvsplit_exe, tmp_path):
    tool, large = tool_and_large(arguments, tvsplit_exe, tmp_path)
    assert (large[0], as_the_tool_says(large[1]), as_the_tool_says(large[2]), large[3]) == tool
    assert tool[0] == 1 and set(tool[3]) == written


def test_a_file_size_limit_fails_both_writes_and_keeps_the_old_files(tvsplit_exe, tmp_path):
    # Beyond the limit a write fails and is reported; the files it would have replaced keep their bytes.
    old = {"c.png": b"old cartoon", "t.png": b"old texture"}
    results = []
    for name, command in (("tool", [tvsplit_exe]), ("large", [*LARGE, *SMALL_CLUSTER, "--band-rows", "11"])):
        folder = tmp_path / name
        folder.mkdir()
        for file, data in old.items():
            (folder / file).write_bytes(data)
        results.append(
            run(["prlimit", "--fsize=5000", *command, "-q", str(SCENE), "0.5", "c.png", "t.png"], folder)
        )
    tool, large = results
    assert large == tool
    assert tool == (
        1,
        b"... failed to save png image c.png: File too large\n"
        b"... failed to save png image t.png: File too large\n",
        b"",
        old,
    )


@pytest.mark.parametrize(
    "arguments, message",
    [
        pytest.param(
            ["--band-rows", "10"],
            b"invalid value '10' for --band-rows: need a whole number from 11 to " b"2147483647",
            id="bands lower than a halo",
        ),
        pytest.param(
            ["--band-rows=1e3"],
            b"invalid value '1e3' for --band-rows: need a whole number from 11 to " b"2147483647",
            id="band rows not a whole number",
        ),
        pytest.param(
            ["--memory-limit", "lots"],
            b"invalid value 'lots' for --memory-limit: need a size in Dask's " b"units, such as 8GiB or 500MB",
            id="memory limit not a size",
        ),
        pytest.param(
            ["--cluster", "remote"],
            b"invalid value 'remote' for --cluster: need local or a scheduler's "
            b"address, tls://HOST:PORT or tcp://HOST:PORT",
            id="cluster neither local nor an address",
        ),
        pytest.param(
            ["--cluster", "tls://127.0.0.1"],
            b"invalid value 'tls://127.0.0.1' for --cluster: need "
            b"local or a scheduler's address, tls://HOST:PORT or tcp://HOST:PORT",
            id="address, no port",
        ),
        pytest.param(["--band-rows"], b"option '--band-rows' needs a value", id="band rows without a value"),
        pytest.param(
            [INPUT, "0.5", "-", "t.png"],
            b'standard input and output ("-") are not supported: name the ' b"files",
            id="the cartoon on standard output",
        ),
        pytest.param(
            ["-", "0.5", "c.png", "t.png"],
            b'standard input and output ("-") are not supported: name the ' b"files",
            id="standard input",
        ),
        pytest.param(
            ["--cluster", "tls://127.0.0.1:1", "--memory-limit", "1GiB", INPUT, "0.5", "c.png", "t.png"],
            b"--memory-limit is for --cluster local: a running cluster has its own workers",
            id="a memory limit for a running cluster",
        ),
        pytest.param(
            ["--cluster", "tcp://127.0.0.1:1", "-t", "3", INPUT, "0.5", "c.png", "t.png"],
            b"--threads is for --cluster local: a running cluster has its own workers",
            id="threads for a running cluster",
        ),
    ],
)
def test_its_own_options_are_refused_as_the_tools_are(arguments, message, tmp_path):
    assert run([*LARGE, *arguments], tmp_path) == (
        1,
        b"",
        b"tvsplit-large: " + message + b"\n" + LARGE_USAGE + b"\n",
        {},
    )


def test_the_help_is_the_tools_with_its_own_options(tvsplit_exe):
    tool = subprocess.run([tvsplit_exe, "-h"], capture_output=True, check=True).stdout
    large = subprocess.run([*LARGE, "--help"], capture_output=True, check=True).stdout
    assert large.startswith(LARGE_USAGE + b"\n\n")
    # every option of the tool's help, word for word, after the command's own
    tool_options = tool[tool.index(b"  -c, --compression") :]
    assert large.endswith(tool_options)
    own = large[large.index(b"options, before image:\n") : large.index(tool_options)]
    assert [word for word in (b"--cluster", b"--band-rows", b"--memory-limit") if word in own] == [
        b"--cluster",
        b"--band-rows",
        b"--memory-limit",
    ]
    # the paragraph on the kinds of PNG is the tool's too
    kinds = tool[tool.index(b"Each kind of PNG") : tool.index(b"options, before image:")]
    assert kinds in large


def test_the_version_lines_are_the_tools_and_dasks(tvsplit_exe):
    import dask
    import distributed

    tool = subprocess.run([tvsplit_exe, "-V"], capture_output=True, text=True, check=True).stdout.splitlines()
    large = subprocess.run([*LARGE, "-V"], capture_output=True, text=True, check=True).stdout.splitlines()
    assert large[0] == tool[0].replace("tvsplit ", "tvsplit-large ") and large[1 : len(tool)] == tool[1:]
    assert large[len(tool) :] == [f"dask {dask.__version__}", f"distributed {distributed.__version__}"]


def test_the_console_script(tmp_path):
    script = Path(sys.executable).parent / "tvsplit-large"
    assert script.exists(), script
    done = subprocess.run([str(script), "--band-rows", "3"], capture_output=True, timeout=60)
    assert done.returncode == 1 and done.stderr.startswith(b"tvsplit-large: invalid value '3' for --band-rows")


def ignoring_interrupts(pids):
    """Those of the processes that ignore SIGINT (from /proc/PID/status)."""
    ignoring = []
    for pid in pids:
        try:
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            continue
        mask = int(re.search(r"^SigIgn:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
        if mask & 1 << (signal.SIGINT - 1):
            ignoring.append(pid)
    return ignoring


def test_an_interrupted_run_leaves_the_old_outputs_and_nothing_else(tmp_path):
    """Ctrl-C (SIGINT to the whole process group) in the middle of the split: the cluster's processes end, the
    scratch folder goes, the old outputs keep their bytes, and the process ends by the signal, as the tool's."""
    folder, scratch = tmp_path / "run", tmp_path / "scratch"
    folder.mkdir()
    scratch.mkdir()
    old = {"c.png": b"old cartoon", "t.png": b"old texture"}
    for file, data in old.items():
        (folder / file).write_bytes(data)
    child = subprocess.Popen(
        [*LARGE, *SMALL_CLUSTER, "--band-rows", "11", "-i", "100000", str(SCENE), "0.001", "c.png", "t.png"],
        cwd=folder,
        env={**os.environ, "TMPDIR": str(scratch)},
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        # Ctrl-C once both workers ignore it, as they do from their start on (before, it would end one with a
        # traceback of its own)
        wait_until(lambda: len(ignoring_interrupts(spawned_workers(child.pid))) >= 2, what="the workers' start")
        assert len(descendants(child.pid)) >= 2
        os.killpg(child.pid, signal.SIGINT)
        status = child.wait(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    errors = child.stderr.read().decode(errors="replace")
    assert status == -signal.SIGINT, errors
    # (Dask may say something of the workers it ends: only the command's own messages would be wrong here)
    assert "tvsplit-large:" not in errors, errors
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == old
    assert list(scratch.iterdir()) == []
    wait_until(lambda: not processes_of_run(scratch), timeout=60, what="the cluster's processes to end")


def processes_of_run(scratch):
    """The processes still running with the run's TMPDIR in their environment: its workers, if any are left."""
    mark = f"TMPDIR={scratch}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        try:
            environment = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if entry.name.isdigit() and mark in environment and running(int(entry.name)):
            found.append(int(entry.name))
    return found


# A cluster of the user's: a scheduler and two workers started apart, talking TLS with a certificate made here.


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its key, as PEM files: (certificate, key)."""
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tvsplit-large test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False)
        .sign(key, hashes.SHA256())
    )
    cert_path, key_path = folder / "cluster.pem", folder / "cluster.key"
    cert_path.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    key_path.chmod(0o600)
    return cert_path, key_path


def tls_environment(cert, key):
    """Dask's configuration, as environment variables, of a client and workers that talk TLS only, with the
    certificate as their own and as the authority that signs the others'."""
    env = {**os.environ, "DASK_DISTRIBUTED__COMM__REQUIRE_ENCRYPTION": "True"}
    env["DASK_DISTRIBUTED__COMM__TLS__CA_FILE"] = str(cert)
    for role in ("SCHEDULER", "WORKER", "CLIENT"):
        env[f"DASK_DISTRIBUTED__COMM__TLS__{role}__CERT"] = str(cert)
        env[f"DASK_DISTRIBUTED__COMM__TLS__{role}__KEY"] = str(key)
    return env


@pytest.fixture
def tls_cluster(tmp_path):
    """(the scheduler's address, the environment of a client that may talk to it) for a running cluster of
    one scheduler and two one-thread workers, separate processes on 127.0.0.1 that talk TLS."""
    folder = tmp_path / "cluster"
    folder.mkdir()
    env = tls_environment(*make_certificate(folder))
    scheduler_file = folder / "scheduler.json"
    processes = []
    try:
        processes.append(
            subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "distributed.cli.dask_scheduler",
                    "--host",
                    "127.0.0.1",
                    "--port",
                    "0",
                    "--protocol",
                    "tls",
                    "--no-dashboard",
                    "--scheduler-file",
                    str(scheduler_file),
                ],
                env=env,
                cwd=folder,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
        )
        wait_until(scheduler_file.exists, what="the scheduler's file")
        for number in range(2):
            processes.append(
                subprocess.Popen(
                    [
                        sys.executable,
                        "-m",
                        "distributed.cli.dask_worker",
                        "--scheduler-file",
                        str(scheduler_file),
                        "--host",
                        "127.0.0.1",
                        "--nthreads",
                        "1",
                        "--no-dashboard",
                        "--local-directory",
                        str(folder / f"worker{number}"),
                    ],
                    env={**env, "OMP_THREAD_LIMIT": "1"},
                    cwd=folder,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
            )
        address = wait_for_workers(scheduler_file, env, 2)
        yield address, env
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def wait_for_workers(scheduler_file, env, count):
    """The scheduler's address once that many workers have joined it (asked by a client of that environment)."""
    script = (
        "import sys; from distributed import Client\n"
        "with Client(scheduler_file=sys.argv[1], timeout=60) as c:\n"
        "    c.wait_for_workers(int(sys.argv[2]), timeout=120); print(c.scheduler.address)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(scheduler_file), str(count)],
        env=env,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_a_running_cluster_reached_over_tls(tvsplit_exe, tmp_path, tls_cluster):
    address, env = tls_cluster
    assert address.startswith("tls://127.0.0.1:")
    operands = [str(SCENE), "0.4", "c.png", "t.png"]
    tool = run([tvsplit_exe, "-q", *operands], tmp_path / "tool")
    large = run([*LARGE, "-q", "--cluster", address, "--band-rows", "30", *operands], tmp_path / "large", env=env)
    assert large == tool and tool[0] == 0 and set(tool[3]) == {"c.png", "t.png"}, large[2]
    # the same cluster in the clear does not answer
    clear = address.replace("tls://", "tcp://")
    refused = run([*LARGE, "-q", "--cluster", clear, *operands], tmp_path / "clear", env=env)
    assert refused[0] == 1 and refused[1] == b"" and refused[3] == {}, refused
    assert refused[2].startswith(b"tvsplit-large: cannot reach the Dask scheduler " + clear.encode()), refused[2]


def test_the_progress_line_as_the_tools(monkeypatch):
    import io

    from tvsplit.large import Progress

    stream = io.StringIO()
    line = Progress(True, stream=stream, start=100.0)
    line.show("pass 3, iterations 30, 30, 30, energy test")
    line.tick(100.5)  # nothing in the first second
    assert stream.getvalue() == ""
    line.tick(101.0)
    assert stream.getvalue() == "\r\033[Ktvsplit-large: pass 3, iterations 30, 30, 30, energy test"
    line.hide()  # erased before a message, and kept away until the next stage
    line.tick(102.0)
    assert stream.getvalue().endswith("energy test\r\033[K")
    line.show("writing the cartoon, row 0 of 192")
    line.tick(103.0)
    line.close()
    assert stream.getvalue().endswith("\r\033[Ktvsplit-large: writing the cartoon, row 0 of 192\r\033[K")
    # off when not wanted (-q), or when standard error is no terminal
    assert Progress(False).stream is None
    monkeypatch.setattr(sys, "stderr", io.StringIO())
    assert Progress(True).stream is None
