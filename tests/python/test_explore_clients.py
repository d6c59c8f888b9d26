"""The explorer with many pages at once: each live page keeps its own image, pages gone for longer than their
keep-alive lose theirs (and are told why), many pages are all served, the stop is prompt with hundreds of
slow clients attached, and the pixel limit's edge is where the option puts it."""

import http.client
import io
import json
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.parse

import numpy as np
import pytest

import tvsplit
from support import photo_like
from test_explore import PYTHON, ExplorerProcess, browser, wait_until, write_fixture  # noqa: F401 (a fixture)


class Clock:
    """A clock the test moves by hand, so that keep-alives expire without waiting."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class InProcessServer:
    """The explorer's HTTP server in this process, over an Explorer whose clock and budget the test sets."""

    def __init__(self, folder, **explorer_options):
        from tvsplit.explore import server as http
        from tvsplit.explore.sessions import Explorer

        folder.mkdir()
        self.folder = folder
        self.explorer = Explorer(str(folder), 10**6, 10**7, **explorer_options)
        self.server = http.Server("127.0.0.1", 0, self.explorer, http.static_files())
        self.serving = threading.Thread(target=self.server.serve_forever)
        self.serving.start()
        self.address = "127.0.0.1:%d" % self.server.server_address[1]

    def json(self, method, path, body=None):
        connection = http.client.HTTPConnection(self.address, timeout=60)
        try:
            connection.request(method, path, body=body)
            response = connection.getresponse()
            return response.status, json.loads(response.read())
        finally:
            connection.close()

    def upload(self, data, client=None):
        query = {"name": "page.png", **({"client": client} if client else {})}
        return self.json("POST", "/api/images?" + urllib.parse.urlencode(query), data)

    def split(self, image_id, client):
        query = urllib.parse.urlencode({"image": image_id, "lambda": "0.5", "client": client, "seq": "1"})
        return self.json("GET", f"/api/split?{query}")

    def alive(self, client, image_id):
        return self.json("GET", "/api/alive?" + urllib.parse.urlencode({"client": client, "image": image_id}))

    def close(self):
        self.server.shutdown()
        self.serving.join()
        self.server.server_close()


@pytest.fixture
def small_png(tmp_path):
    return write_fixture(tmp_path / "small.png", photo_like(12, 16, 3)).read_bytes()


def page_ids(count):
    return [os.urandom(8).hex() for _ in range(count)]


def test_live_pages_keep_their_images_and_gone_pages_are_told(tmp_path, small_png):
    """More pages than the uploads that name no client may keep: every page keeps its own image; a page's
    new upload replaces its previous one only; pages silent for longer than the keep-alive lose theirs (the
    files go too) and are told why, while the pages that were seen keep theirs."""
    from tvsplit.explore.sessions import ANONYMOUS_UPLOADS_KEPT, KEEP_ALIVE_SECONDS

    clock = Clock()
    server = InProcessServer(tmp_path / "folder", clock=clock)
    try:
        pages = page_ids(2 * ANONYMOUS_UPLOADS_KEPT + 8)
        images = {page: server.upload(small_png, page)[1]["id"] for page in pages}
        for page in pages:
            assert server.split(images[page], page)[0] == 200
        # uploads that name no client beyond their shared quota evict only their own oldest
        programs = [server.upload(small_png)[1]["id"] for _ in range(ANONYMOUS_UPLOADS_KEPT + 2)]
        assert [server.split(image, pages[0])[0] for image in programs] == [410] * 2 + [200] * (
            ANONYMOUS_UPLOADS_KEPT
        )
        # a page's second upload replaces its first
        first = images[pages[0]]
        images[pages[0]] = server.upload(small_png, pages[0])[1]["id"]
        assert server.alive(pages[0], first) == (
            200,
            {"image": False, "error": "this image is no longer on the server; load it again"},
        )
        assert not (tmp_path / "folder" / first).exists()

        seen, silent = pages[: len(pages) // 2], pages[len(pages) // 2 :]
        clock.now += KEEP_ALIVE_SECONDS * 0.75
        for page in seen:
            assert server.alive(page, images[page]) == (200, {"image": True})
        clock.now += KEEP_ALIVE_SECONDS * 0.75  # the silent pages are now gone, the others were seen lately
        for page in seen:
            assert server.split(images[page], page)[0] == 200
        for page in silent:
            status, answer = server.alive(page, images[page])
            assert status == 200 and not answer["image"]
            assert answer["error"].startswith("this image was dropped from the server: its page sent nothing")
            assert server.split(images[page], page)[1] == {"error": answer["error"]}
            assert not (tmp_path / "folder" / images[page]).exists()
    finally:
        server.close()


def test_a_new_page_beyond_those_served_is_refused_and_no_page_loses_its_image(tmp_path, small_png, monkeypatch):
    from tvsplit.explore import sessions

    monkeypatch.setattr(sessions, "CLIENTS_KEPT", 3)
    clock = Clock()
    server = InProcessServer(tmp_path / "folder", clock=clock)
    try:
        pages = page_ids(4)
        images = [server.upload(small_png, page)[1].get("id") for page in pages[:3]]
        status, answer = server.upload(small_png, pages[3])
        assert (status, answer) == (503, {"error": "the server serves 3 pages at once; close one and reload"})
        for page, image in zip(pages, images):
            assert server.split(image, page)[0] == 200
        clock.now += sessions.KEEP_ALIVE_SECONDS + 1  # the three are gone: a new page takes a place
        assert server.upload(small_png, pages[3])[0] == 200
    finally:
        server.close()


def test_samples_held_beyond_the_budget_refuse_the_upload_not_a_live_image(tmp_path, small_png):
    """The samples held have a budget: the upload that would go beyond it is refused and leaves nothing,
    the images held stay; once their page is gone, the upload is taken."""
    from tvsplit.explore.sessions import KEEP_ALIVE_SECONDS

    clock = Clock()
    one_image = 12 * 16 * 3
    server = InProcessServer(tmp_path / "folder", clock=clock, held_bytes=2 * one_image)
    try:
        first, second, third = page_ids(3)
        held = [server.upload(small_png, page)[1]["id"] for page in (first, second)]
        status, answer = server.upload(small_png, third)
        assert status == 507 and answer["error"].startswith("the server holds as many images as it may")
        assert sorted(os.listdir(tmp_path / "folder")) == sorted(held)
        assert [server.split(image, page)[0] for image, page in zip(held, (first, second))] == [200, 200]
        clock.now += KEEP_ALIVE_SECONDS / 2
        assert server.alive(second, held[1])[1] == {"image": True}
        clock.now += KEEP_ALIVE_SECONDS / 2 + 1  # the first page is gone, the second was seen
        assert server.upload(small_png, third)[0] == 200
        assert server.split(held[1], second)[0] == 200
    finally:
        server.close()


def test_a_hundred_pages_upload_and_split_at_once(tmp_path):
    """100 pages at the same moment, each as explorer.js does it: the config, an upload of a photo, its split
    and both pictures of it. Every one is served, and each gets the split of its own λ."""
    photo = write_fixture(tmp_path / "photo.png", photo_like(48, 64, 3))
    samples = tvsplit.read_png(str(photo))
    lams = ["0.25", "0.5", "1", "2"]
    expected = {}
    for lam in lams:
        cartoon, texture = tvsplit.split(samples, float(lam))
        expected[lam] = tuple(tvsplit._core.quantise(part).tobytes() for part in (cartoon, texture))
    explorer = ExplorerProcess(tmp_path / "server")
    pages = 100
    barrier = threading.Barrier(pages)
    outcomes = [None] * pages

    def page(index):
        client, lam = os.urandom(8).hex(), lams[index % len(lams)]
        try:
            barrier.wait()
            assert explorer.json("GET", "/api/config")[0] == 200
            status, image = explorer.upload(photo, client)
            assert status == 200, image
            status, result = explorer.split(image["id"], lam, client, 1)
            assert status == 200, result
            got = tuple(explorer.request("GET", result[part])[2] for part in ("cartoon", "texture"))
            outcomes[index] = "right" if got == expected[lam] else "wrong pictures"
        except (AssertionError, OSError, http.client.HTTPException) as error:
            outcomes[index] = repr(error)

    threads = [threading.Thread(target=page, args=(index,)) for index in range(pages)]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        assert explorer.stop() == 0
    assert [outcome for outcome in outcomes if outcome != "right"] == []


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_the_stop_is_prompt_with_500_slow_clients(tmp_path):
    """500 connections: half have sent part of a request's head, half part of an upload's body. Once the
    server serves them all (a thread each, and a folder for each upload), SIGTERM ends it with status 0
    within well under the two seconds a stop that waits on them takes, its folder removed."""
    explorer = ExplorerProcess(tmp_path / "server")
    host, port = explorer.address.rsplit(":", 1)
    head = f"GET /api/config HTTP/1.1\r\nHost: {explorer.address}\r\n".encode()
    upload = f"POST /api/images HTTP/1.1\r\nHost: {explorer.address}\r\nContent-Length: 100000\r\n\r\n"
    upload = upload.encode() + b"\x89PNG\r\n\x1a\n" + bytes(100)
    connections = []
    try:
        for index in range(500):
            connection = socket.create_connection((host, int(port)), timeout=60)
            connection.sendall(upload if index % 2 else head)
            connections.append(connection)
        (folder,) = explorer.tmp.iterdir()
        pid = explorer.process.pid
        wait_until(lambda: thread_count(pid) > 500 and len(os.listdir(folder)) == 250)
        started = time.monotonic()
        explorer.process.send_signal(signal.SIGTERM)
        status = explorer.process.wait(timeout=30)
        took = time.monotonic() - started
        errors = explorer.process.stderr.read()
    finally:
        for connection in connections:
            connection.close()
        explorer.stop()
    assert (status, errors) == (0, "")
    assert list(explorer.tmp.iterdir()) == []
    assert took < 1.5, f"stopped {took:.3f} s after SIGTERM"
    print(f"stopped {took:.3f} s after SIGTERM")


@pytest.fixture(scope="module")
def limited(tmp_path_factory):
    """An explorer that takes at most 249 pixels: 0.000249 megapixels, which a binary product makes
    248.99999999999997."""
    explorer = ExplorerProcess(tmp_path_factory.mktemp("limited"), "--max-megapixels", "0.000249")
    yield explorer
    assert explorer.stop() == 0


def bmp_bytes(samples):
    from PIL import Image

    data = io.BytesIO()
    Image.fromarray(samples).save(data, "BMP")
    return data.getvalue()


def png_bytes(tmp_path, samples):
    return write_fixture(tmp_path / "edge.png", samples).read_bytes()


@pytest.mark.parametrize("encode", [png_bytes, lambda tmp_path, samples: bmp_bytes(samples)], ids=["PNG", "BMP"])
@pytest.mark.parametrize(
    "rows, columns, status",
    [
        (3, 83, 200),  # exactly the limit
        (83, 3, 200),
        (1, 249, 200),
        (1, 250, 413),  # one pixel more
        (250, 1, 413),
        (16, 16, 413),
    ],
)
def test_the_pixel_limit_takes_its_edge_and_refuses_one_more(limited, tmp_path, encode, rows, columns, status):
    samples = photo_like(rows, columns, 3)
    got, answer = limited.json("POST", "/api/images?name=edge", encode(tmp_path, samples))
    assert got == status, answer
    if status == 413:
        assert answer["error"].endswith("this server takes at most 0.000249 megapixels (--max-megapixels)")
    assert limited.json("GET", "/api/config")[1]["maxPixels"] == 249


def test_version_is_the_tools_first_line(tvsplit_exe):
    shown = subprocess.run([PYTHON, "-m", "tvsplit.explore", "--version"], capture_output=True, text=True)
    tool = subprocess.run([tvsplit_exe, "-V"], capture_output=True, text=True, check=True)
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"tvsplit {tvsplit.__version__}\n", "")
    assert shown.stdout == tool.stdout.splitlines(keepends=True)[0]


def test_the_page_keeps_its_image_alive_and_says_when_it_was_dropped(browser, tmp_path):
    """The page's sign of life (sent when it is shown again, as after a computer's sleep, and on a timer)
    keeps its image held; once it was silent for longer than the keep-alive, it says that its image went."""
    from test_explore import element, open_file, shown_result, strip_done, text, wait_for
    from tvsplit.explore.sessions import AWAY, KEEP_ALIVE_SECONDS

    clock = Clock()
    server = InProcessServer(tmp_path / "folder", clock=clock)
    photo = write_fixture(tmp_path / "photo.png", photo_like(24, 32, 3))
    try:
        browser.get(f"http://{server.address}/")
        wait_for(browser, lambda: text(browser, "status") == "no image")
        open_file(browser, photo)
        shown_result(browser, "0.5")
        wait_for(browser, lambda: strip_done(browser))
        page = server.explorer.clients[browser.execute_script("return state.client")]
        image = browser.execute_script("return state.image.id")

        def shown_again():
            browser.execute_script("document.dispatchEvent(new Event('visibilitychange'))")

        clock.now += KEEP_ALIVE_SECONDS * 0.75
        shown_again()
        wait_for(browser, lambda: page.seen == clock.now)
        clock.now += KEEP_ALIVE_SECONDS * 0.75
        assert server.alive(os.urandom(8).hex(), image) == (200, {"image": True})  # another page's request
        assert not element(browser, "message").is_displayed()

        clock.now += KEEP_ALIVE_SECONDS + 1
        assert server.alive(os.urandom(8).hex(), image)[1] == {"image": False, "error": AWAY}
        shown_again()
        wait_for(browser, lambda: element(browser, "message").is_displayed())
        assert text(browser, "message") == AWAY
    finally:
        server.close()
