"""The explorer against its users: requests from other sites refused, an upload's whole-body deadline, a stop
within moments whatever clients are doing, and images in other formats than PNG."""
import http.client
import io
import os
import signal
import socket
import threading
import time
import urllib.parse

import numpy as np
import pytest

import tvsplit
from support import REPO, photo_like
from test_explore import (
    MAX_BYTES,
    SCENE,
    ExplorerProcess,
    cpu_seconds,
    split_under_way,
    start_explorer,
    start_id,
    wait_until,
)

GREY = REPO / "tests" / "data" / "pngsuite" / "basn0g08.png"


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    explorer = start_explorer(tmp_path_factory.mktemp("guarded"), SCENE)
    yield explorer
    assert explorer.stop() == 0


def post_image(server, headers, client=None):
    query = urllib.parse.urlencode({"name": "grey.png", **({"client": client} if client else {})})
    return server.json("POST", f"/api/images?{query}", GREY.read_bytes(), headers)


def own_origin(server):
    return f"http://{server.address}"


@pytest.mark.parametrize(
    "why, headers, status",
    [
        ("another site", lambda s: {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}, 403),
        ("another site's Origin alone", lambda s: {"Origin": "http://evil.example"}, 403),
        ("another port of this host", lambda s: {"Origin": own_origin(s).rsplit(":", 1)[0] + ":1"}, 403),
        ("another scheme", lambda s: {"Origin": own_origin(s).replace("http:", "https:")}, 403),
        ("an opaque origin (a sandboxed frame)", lambda s: {"Origin": "null"}, 403),
        ("the same site, another origin", lambda s: {"Sec-Fetch-Site": "same-site"}, 403),
        ("Sec-Fetch-Site alone says cross-site", lambda s: {"Sec-Fetch-Site": "cross-site"}, 403),
        ("this server's page", lambda s: {"Origin": own_origin(s), "Sec-Fetch-Site": "same-origin"}, 200),
        ("typed by the user", lambda s: {"Sec-Fetch-Site": "none"}, 200),
        ("a program, no page: neither header", lambda s: {}, 200),
    ],
)
def test_uploads_need_a_same_origin_proof(server, why, headers, status):
    got, body = post_image(server, headers(server))
    assert got == status, body
    if status == 403:
        assert body["error"].startswith("refused: a request from another site")
    assert server.answers()


@pytest.mark.parametrize("method", ["PUT", "DELETE", "PATCH"])
def test_other_methods_are_refused(server, method):
    cross = server.json(method, "/api/images", b"", {"Origin": "http://evil.example"})
    assert cross[0] == 403
    assert server.json(method, "/api/images", b"")[0] == 405


def test_a_cross_site_split_is_refused(server):
    image = start_id(server)
    query = urllib.parse.urlencode({"image": image, "lambda": "0.5"})
    status, body = server.json("GET", f"/api/split?{query}", headers={"Sec-Fetch-Site": "cross-site"})
    assert status == 403 and "another site" in body["error"]


def test_cross_site_uploads_do_not_evict_the_users_own(server):
    client = os.urandom(8).hex()
    status, mine = post_image(server, {"Origin": own_origin(server)}, client)
    assert status == 200
    attack = {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site"}
    for _ in range(20):  # more than the uploads kept
        assert post_image(server, attack, os.urandom(8).hex())[0] == 403
    status, result = server.split(mine["id"], "0.5", client, 1)
    assert status == 200, result


def trickle(address, length=5000):
    """A connection that starts an upload and sends its body one byte at a time until told to stop."""
    host, port = address.rsplit(":", 1)
    connection = socket.create_connection((host, int(port)), timeout=60)
    connection.sendall(
        f"POST /api/images HTTP/1.1\r\nHost: {address}\r\nContent-Length: {length}\r\n\r\n".encode()
        + GREY.read_bytes()[:30]
    )
    stop = threading.Event()

    def send():
        try:
            while not stop.wait(0.05):
                connection.sendall(b"\0")
        except OSError:
            pass

    sender = threading.Thread(target=send)
    sender.start()
    return connection, stop, sender


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_trickling_upload_does_not_hold_up_the_stop(tmp_path, how):
    """A client sends its upload a byte at a time: the stop does not wait for it, removes the folder, and
    a second signal meanwhile changes nothing (no traceback)."""
    explorer = start_explorer(tmp_path, SCENE)
    connection, stop, sender = trickle(explorer.address)
    try:
        deadline = time.monotonic() + 60
        # the upload is under way once its folder is there beside the start image's
        while len(list(next(explorer.tmp.iterdir()).iterdir())) < 2:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        started = time.monotonic()
        explorer.process.send_signal(how)
        explorer.process.send_signal(signal.SIGTERM)
        status = explorer.process.wait(timeout=30)
        took = time.monotonic() - started
        errors = explorer.process.stderr.read()
    finally:
        stop.set()
        sender.join()
        connection.close()
        explorer.stop()
    assert (status, errors) == (0, "")
    assert list(explorer.tmp.iterdir()) == []
    print(f"stopped {took:.3f} s after {how.name}")


def test_an_upload_has_one_deadline_for_its_whole_body(tmp_path, monkeypatch):
    """A body sent a byte at a time, each read well within the connection's timeout: refused with 408 once
    the whole-body deadline passes (made short here), and nothing is left of it."""
    from tvsplit.explore import server as http
    from tvsplit.explore.sessions import Explorer

    monkeypatch.setattr(http, "BODY_SECONDS", 0.5)
    folder = tmp_path / "folder"
    folder.mkdir()
    server = http.Server("127.0.0.1", 0, Explorer(str(folder), 10**6, MAX_BYTES), http.static_files())
    serving = threading.Thread(target=server.serve_forever)
    serving.start()
    address = "127.0.0.1:%d" % server.server_address[1]
    connection, stop, sender = trickle(address)
    try:
        answer = connection.makefile("rb").readline()
    finally:
        stop.set()
        sender.join()
        connection.close()
        server.shutdown()
        serving.join()
        server.server_close()
    assert answer.split()[1] == b"408", answer
    assert [list(p.iterdir()) for p in folder.iterdir()] in ([], [[]])


def test_other_formats_give_the_tools_bytes_for_the_same_samples(server, run_tool, tmp_path):
    """A TIFF and a lossless WebP of the scene's samples: the downloads are the tool's files for the PNG."""
    from PIL import Image

    expected = run_tool(SCENE, "0.5")
    for kind, options in (("TIFF", {}), ("WEBP", {"lossless": True}), ("BMP", {})):
        data = io.BytesIO()
        Image.open(SCENE).save(data, kind, **options)
        status, described = server.json("POST", "/api/images?name=scene." + kind.lower(), data.getvalue())
        assert status == 200, described
        assert (described["width"], described["height"], described["channels"]) == (256, 192, 3)
        status, result = server.split(described["id"], "0.5")
        downloads = tuple(server.request("GET", result[part])[2] for part in ("cartoonPng", "texturePng"))
        assert downloads == expected, kind


def test_the_pixel_limit_applies_before_pillow_decodes(server):
    from PIL import Image

    data = io.BytesIO()
    Image.fromarray(np.full((1500, 1500), 90, np.uint8)).save(data, "TIFF", compression="tiff_deflate")
    status, body = server.json("POST", "/api/images?name=big.tif", data.getvalue())
    assert status == 413 and "2.25 megapixels" in body["error"]


def test_a_long_split_does_not_hold_up_the_stop(tmp_path):
    """A split of several seconds under way: the explorer stops without waiting for it to end (it is
    given about a second to be answered), with status 0, and its folder is removed."""
    big = tmp_path / "big.png"
    tvsplit.write_png(str(big), np.tile(photo_like(300, 600, 3), (5, 5, 1)))  # 800 to 1000 iterations
    explorer = ExplorerProcess(tmp_path / "server", big, "--max-megapixels", 10)
    image, pid = start_id(explorer), explorer.process.pid
    idle_cpu = cpu_seconds(pid)
    answers = []

    def ask():
        try:
            answers.append(explorer.split(image, "0.05")[0])
        except (OSError, http.client.HTTPException) as error:  # the server ended first
            answers.append(type(error).__name__)

    request = threading.Thread(target=ask)
    request.start()
    try:
        wait_until(lambda: split_under_way(pid, idle_cpu))
        started = time.monotonic()
        explorer.process.send_signal(signal.SIGTERM)
        status = explorer.process.wait(timeout=30)
        took = time.monotonic() - started
        errors = explorer.process.stderr.read()
    finally:
        explorer.stop()
        request.join()
    assert (status, errors) == (0, "")
    assert list(explorer.tmp.iterdir()) == []
    assert answers[0] in (200, "RemoteDisconnected", "ConnectionResetError"), answers
    print(f"stopped {took:.3f} s after SIGTERM, the split answered: {answers[0]}")


def test_a_start_image_in_another_format(tmp_path):
    from PIL import Image

    start = tmp_path / "scene.tif"
    Image.open(SCENE).save(start)
    explorer = start_explorer(tmp_path / "server", start)
    try:
        described = explorer.json("GET", "/api/config")[1]["start"]
        shown = explorer.request("GET", described["input"])[2]
    finally:
        assert explorer.stop() == 0
    assert (described["name"], described["width"], described["height"], described["channels"]) == (
        "scene.tif",
        256,
        192,
        3,
    )
    assert shown == np.asarray(Image.open(SCENE).convert("RGB")).tobytes()
