"""The λ explorer end to end: its server over HTTP, and its page in headless Chromium.

The results it shows and offers are compared with the files the tvsplit tool writes (conftest.py's run_tool).
TVSPLIT_SCREENSHOT, when set, names where the README's screenshot goes.
"""
import base64
import http.client
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

import numpy as np
import pytest

import tvsplit
from support import DATA, PNGSUITE, REPO, colours_of, decode_png, photo_like

SCENE = REPO / "examples" / "scene.png"
HOSTILE = DATA / "hostile"
CRASHERS = DATA / "crashers"
PYTHON = sys.executable  # the interpreter that has the package under test

# Limits small enough for small fixtures to cross them.
MAX_MEGAPIXELS = 2
MAX_BYTES = 200_000


# ---- fixtures: the command line, test images, a server process


def stored_samples(data):
    """The 8-bit samples of PNG bytes as they are stored, rows of interleaved channels."""
    pixels, info = decode_png(data)
    assert info["bitdepth"] == 8 and not info.get("palette")
    return pixels.astype(np.uint8).tobytes()


def write_fixture(path, samples):
    tvsplit.write_png(str(path), np.asarray(samples, dtype=np.uint8))
    return path


@pytest.fixture(scope="session")
def images(tmp_path_factory):
    """Small images, each crossing one limit or showing one layout."""
    folder = tmp_path_factory.mktemp("images")
    rng = np.random.default_rng(12)
    y, x = np.mgrid[0:48, 0:64]
    grey = ((x * 4 + y * 2) % 256).astype(np.uint8)  # a ramp with a band of noise
    grey[20:28, 10:50] = rng.integers(0, 256, (8, 40))
    return {
        "grey": write_fixture(folder / "grey.png", grey),
        # 1500 × 1500 flat grey: a few kilobytes above the 2-megapixel limit
        "too_many_pixels": write_fixture(folder / "too_many_pixels.png", np.full((1500, 1500), 90)),
        # a valid image trailed by 16 MiB, more than the sockets buffer: the server must read what it refuses
        # for the browser to see its answer
        "too_many_bytes": _write_bytes(folder / "too_many_bytes.png", SCENE.read_bytes() + rng.bytes(16 << 20)),
        # 16-bit grey whose detail lies in 1000..1255 of 65535: cut to 8 bits it is almost flat
        "narrow16": _write_deep(folder / "narrow16.png", 1000 + photo_like(40, 52, 1, seed=5).astype(np.uint16)),
        "not_png": _write_bytes(folder / "notes.png", b"GIF89a this is no PNG at all\n"),
        "signature_only": _write_bytes(folder / "signature_only.png", b"\x89PNG\r\n\x1a\n"),
    }


def _write_bytes(path, data):
    path.write_bytes(data)
    return path


def _write_deep(path, samples):
    tvsplit.write_png(str(path), np.asarray(samples, dtype=np.uint16))
    return path


@pytest.fixture(scope="session")
def other_kinds(tmp_path_factory):
    """Files of kinds PngSuite lacks: a palette of greys, and the other formats through Pillow."""
    import png
    from PIL import Image

    folder = tmp_path_factory.mktemp("kinds")
    rgb = photo_like(24, 32, 3)
    files = {}
    greys = folder / "grey_palette.png"
    with open(greys, "wb") as file:
        png.Writer(32, 24, palette=[(0, 0, 0), (85, 85, 85), (170, 170, 170), (255, 255, 255)], bitdepth=2).write(
            file, (rgb[:, :, 0] // 64).tolist()
        )
    files["grey_palette.png"] = greys
    pictures = {
        "photo.jpg": Image.fromarray(rgb),
        "grey.jpg": Image.fromarray(rgb[:, :, 1]),
        "cmyk.jpg": Image.fromarray(rgb).convert("CMYK"),
        "deep.tif": Image.fromarray(rgb[:, :, 0].astype(np.uint16) * 200),
        "palette.bmp": Image.fromarray(rgb).quantize(16),
        "bilevel.bmp": Image.fromarray(rgb[:, :, 2]).convert("1"),
        "rgba.webp": Image.fromarray(np.dstack([rgb, rgb[:, :, :1]])),
    }
    for name, picture in pictures.items():
        picture.save(folder / name)
        files[name] = folder / name
    return files


class ExplorerProcess:
    """`python3 -m tvsplit.explore` in a process of its own, with its temporary folder in a private TMPDIR
    and its working folder empty, so that every file it writes can be found."""

    def __init__(self, scratch, *arguments, file_size_limit=None):
        self.tmp = Path(scratch) / "tmp"
        self.cwd = Path(scratch) / "cwd"
        self.tmp.mkdir(parents=True)
        self.cwd.mkdir()
        env = {**os.environ, "TMPDIR": str(self.tmp), "PYTHONUNBUFFERED": "1"}

        def limit_files():
            if file_size_limit:  # writes past it fail with EFBIG, as on a full disk (Python ignores SIGXFSZ)
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))

        self.process = subprocess.Popen(
            [PYTHON, "-m", "tvsplit.explore", "--port", "0", *map(str, arguments)],
            cwd=self.cwd,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            preexec_fn=limit_files,
        )
        line = self.process.stdout.readline()
        match = re.fullmatch(r"tvsplit explorer: (http://([^/]+)/)\n", line)
        assert match, f"unexpected first line {line!r}; stderr: {self.process.stderr.read()}"
        self.url = match.group(1)
        self.address = match.group(2)

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body) of one request on a fresh connection."""
        connection = http.client.HTTPConnection(self.address, timeout=60)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.request(method, path, body, headers)
        return status, json.loads(data)

    def upload(self, path, client=None):
        query = {"name": Path(path).name, **({"client": client} if client else {})}
        body = Path(path).read_bytes()
        return self.json("POST", "/api/images?" + urllib.parse.urlencode(query), body)

    def split(self, image_id, lam_text, client=None, seq=None):
        query = {"image": image_id, "lambda": lam_text}
        if client:
            query.update(client=client, seq=str(seq))
        return self.json("GET", "/api/split?" + urllib.parse.urlencode(query))

    def answers(self):
        status, config = self.json("GET", "/api/config")
        return status == 200 and config["maxBytes"] == MAX_BYTES

    def stop(self, how=signal.SIGTERM):
        self.process.send_signal(how)
        try:
            status = self.process.wait(timeout=30)
        finally:
            self.process.kill()
            self.process.stdout.close()
            self.process.stderr.close()
        return status


def start_explorer(scratch, *arguments, **options):
    return ExplorerProcess(
        scratch, *arguments, "--max-megapixels", MAX_MEGAPIXELS, "--max-bytes", MAX_BYTES, **options
    )


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    explorer = start_explorer(tmp_path_factory.mktemp("server"), SCENE)
    yield explorer
    assert explorer.stop() == 0


# ---- the server over HTTP


@pytest.mark.parametrize(
    "image, lam_text",
    [
        (SCENE, "0.5"),  # RGB: three channels split
        (PNGSUITE / "basn0g08.png", "0.3"),  # grey: one channel
        (PNGSUITE / "basn4a08.png", "1"),  # grey with alpha: alpha dropped, one channel
        (PNGSUITE / "basn6a08.png", "0.7"),  # RGB with alpha: alpha dropped, three channels
        (PNGSUITE / "basn2c16.png", "2.5"),  # 16-bit samples reduced to 8 bits
        (PNGSUITE / "basn3p08.png", "0.4"),  # palette: split as its entries' colours, as the tool does
        (PNGSUITE / "basi0g04.png", "0"),  # λ = 0, interlaced 4-bit grey: the tool takes both
        (SCENE, "1e-1"),  # exponent notation, read as the tool reads it
    ],
)
def test_split_gives_the_command_line_bytes(server, run_tool, image, lam_text):
    client = os.urandom(8).hex()
    status, described = server.upload(image, client)
    assert status == 200, described
    status, result = server.split(described["id"], lam_text, client, 1)
    assert status == 200, result
    expected = run_tool(image, lam_text)
    downloads = tuple(server.request("GET", result[part])[2] for part in ("cartoonPng", "texturePng"))
    assert downloads == expected
    # what the page draws: the samples of those PNGs, raw
    for part, png_bytes in zip(("cartoon", "texture"), expected):
        shown = server.request("GET", result[part])[2]
        assert shown == stored_samples(png_bytes), part
    samples = tvsplit.read_png(str(image))
    _, _, iterations = tvsplit.split(samples, float(lam_text), return_iterations=True)
    assert result["iterations"] == list(iterations)
    assert result["lambda"] == lam_text


def test_texts_of_one_float_share_one_result(server):
    """λ texts that the tool reads as the same single-precision value give the same files, computed once."""
    image = server.json("GET", "/api/config")[1]["start"]["id"]
    first = server.split(image, "0.6")[1]
    for text in ("0.60", ".6", "6e-1", "0.6000000001", "+0.6", " 0.6 "):
        again = server.split(image, text)[1]
        assert (again["cartoon"], again["texture"]) == (first["cartoon"], first["texture"])
        assert again["cached"]
    other = server.split(image, "0.6001")[1]
    assert other["cartoon"] != first["cartoon"]


@pytest.mark.parametrize(
    "name, kind, channels",
    [
        ("basn0g01.png", "grey, 1-bit", 1),
        ("basn0g02.png", "grey, 2-bit", 1),
        ("basi0g04.png", "grey, 4-bit", 1),  # interlaced
        ("basn0g08.png", "grey", 1),
        ("basn0g16.png", "grey, 16-bit", 1),
        ("tbbn0g04.png", "grey, 4-bit, with transparency", 1),
        ("basn4a08.png", "grey + alpha", 2),
        ("basi4a16.png", "grey + alpha, 16-bit", 2),
        ("basn2c08.png", "RGB", 3),
        ("basn2c16.png", "RGB, 16-bit", 3),
        ("tbrn2c08.png", "RGB, with transparency", 3),
        ("basn6a08.png", "RGBA", 4),
        ("basn6a16.png", "RGBA, 16-bit", 4),
        ("s01n3p01.png", "palette, 1 colour", 3),
        ("basn3p01.png", "palette, 2 colours", 3),
        ("basn3p04.png", "palette, 15 colours", 3),  # a 4-bit palette need not have 16 entries
        ("basi3p08.png", "palette, 256 colours", 3),
        ("tbbn3p08.png", "palette, 246 colours, with transparency", 3),
    ],
)
def test_png_kinds_and_colours_are_shown(server, name, kind, channels):
    """The page names the file's kind from its header and shows its colours as an independent decoder maps
    them (palette entries, low-bit grey stretched, 16 bits cut to 8, no channel for tRNS); 16-bit files get
    the 16-bit downloads."""
    image = PNGSUITE / name
    status, described = server.upload(image)
    assert status == 200, described
    assert (described["kind"], described["channels"]) == (kind, channels)
    assert described["sixteenBit"] == name.endswith("16.png")  # PngSuite's names end in the bit depth
    colours = colours_of(image, 8)
    assert (described["height"], described["width"]) == colours.shape[:2]
    assert server.request("GET", described["input"])[2] == colours.tobytes()


@pytest.mark.parametrize(
    "name, kind, channels",
    [
        ("grey_palette.png", "palette, 4 greys", 1),  # split as grey, as any grey image
        ("photo.jpg", "JPEG, RGB", 3),
        ("grey.jpg", "JPEG, grey", 1),
        ("cmyk.jpg", "JPEG, CMYK", 3),
        ("deep.tif", "TIFF, grey, 16-bit", 1),  # the tool reads no TIFF: no 16-bit downloads
        ("palette.bmp", "BMP, palette", 3),
        ("bilevel.bmp", "BMP, bilevel", 1),
        ("rgba.webp", "WebP, RGBA", 3),
    ],
)
def test_other_kinds_are_named(server, other_kinds, name, kind, channels):
    status, described = server.upload(other_kinds[name])
    assert status == 200, described
    assert (described["kind"], described["channels"], described["sixteenBit"]) == (kind, channels, False)


@pytest.mark.parametrize(
    "image, lam_text",
    [
        ("narrow16", "0.5"),  # detail only in the low bytes
        (PNGSUITE / "basn0g16.png", "0.3"),
        (PNGSUITE / "basi2c16.png", "1"),  # interlaced RGB
        (PNGSUITE / "basn4a16.png", "0.7"),  # grey with alpha: alpha dropped
        (PNGSUITE / "tbbn2c16.png", "2"),  # RGB with tRNS
    ],
)
def test_16_bit_downloads_are_the_files_of_depth_16(server, run_tool, images, image, lam_text):
    """A 16-bit PNG's 16-bit downloads hold the bytes `tvsplit --depth 16` writes; its 8-bit downloads and the
    pictures the page shows stay those of the tool without the option."""
    image = images.get(image, image)
    status, described = server.upload(image)
    assert status == 200, described
    status, result = server.split(described["id"], lam_text)
    assert status == 200, result
    parts = ("cartoon", "texture")
    deep = tuple(server.request("GET", result[f"{part}Png16"])[2] for part in parts)
    assert deep == run_tool(image, lam_text, "--depth", "16")
    assert all(decode_png(data)[1]["bitdepth"] == 16 for data in deep)
    expected = run_tool(image, lam_text)
    assert tuple(server.request("GET", result[f"{part}Png"])[2] for part in parts) == expected
    assert tuple(server.request("GET", result[part])[2] for part in parts) == tuple(map(stored_samples, expected))


# Float samples and the byte the PNG writer stores for each: the page shows these bytes.
QUANTISATION = [
    (0.0, 0),
    (np.nextafter(np.float32(0.5), np.float32(0)), 0),  # in double, + 0.5 stays below 1
    (0.5, 1),  # halves go up
    (1.5, 2),
    (2.5, 3),
    (127.49999, 127),
    (254.5, 255),
    (255.0, 255),
    (255.5, 255),  # rounds to 256, clamped
    (1e30, 255),
    (np.inf, 255),
    (-0.5, 0),  # floor(0.0)
    (-0.75, 0),  # rounds to -1, clamped
    (-1e30, 0),
    (-np.inf, 0),
    (np.nan, 0),
]


def test_shown_bytes_are_those_the_png_writer_stores(tmp_path):
    from tvsplit import _core

    values = np.array([[v for v, _ in QUANTISATION]], np.float32)
    expected = np.array([[b for _, b in QUANTISATION]], np.uint8)
    assert np.array_equal(_core.quantise(values), expected)
    tvsplit.write_png(str(tmp_path / "row.png"), values)
    assert np.array_equal(tvsplit.read_png(str(tmp_path / "row.png"))[..., 0], expected)


def raw_request(address, data):
    """Sends bytes on a raw connection and returns the status line of the answer."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as connection:
        connection.sendall(data)
        return connection.makefile("rb").readline().decode()


def upload(file):
    """A request that uploads a file: a fixture's name or a path."""
    return lambda server, images: server.upload(images[file] if isinstance(file, str) else file)


def split_at(lam_text, *page):
    """A request for the start image's split at λ, from a page (client id, request number) if given."""
    return lambda server, images: server.split(start_id(server), lam_text, *page)


def get(path, **headers):
    """A GET request; {start} in the path is the start image's id."""
    return lambda server, images: server.json("GET", path.format(start=start_id(server)), headers=headers)


@pytest.mark.parametrize(
    "why, make_request, status, message",
    [
        (
            "not an image (a GIF signature: Pillow's GIF decoder is not used)",
            upload("not_png"),
            415,
            "not an image file",
        ),
        ("empty body", lambda s, i: s.json("POST", "/api/images", b""), 415, "not an image file"),
        ("signature and nothing else", upload("signature_only"), 422, "cannot be decoded"),
        (
            "header claims 10^10 pixels",
            upload(HOSTILE / "header_grey8_100000x100000.png"),
            413,
            "10000 megapixels",
        ),
        (
            "header claims 10^12 pixels, interlaced RGBA",
            upload(HOSTILE / "header_rgba16_1000000x1000000_interlaced.png"),
            413,
            "1000000 megapixels",
        ),
        (
            "a megapixel header with no data: the decoder refuses it",
            upload(HOSTILE / "header_palette1_1x1000000.png"),
            422,
            "cannot be decoded",
        ),
        ("bad zlib checksum", upload(CRASHERS / "badadler.png"), 422, "cannot be decoded"),
        ("width 0", upload(CRASHERS / "zero_width.png"), 422, "cannot be decoded"),
        (
            "valid image above the pixel limit",
            upload("too_many_pixels"),
            413,
            "1500 × 1500 pixels (2.25 megapixels); this server takes at most 2 megapixels",
        ),
        ("body above the byte limit", upload("too_many_bytes"), 413, f"takes at most {MAX_BYTES} (--max-bytes)"),
        ("λ is no number", split_at("abc"), 400, "got “abc”"),
        ("λ is negative", split_at("-1"), 400, "≥ 0"),
        ("λ is not a number", split_at("nan"), 400, "≥ 0"),
        ("λ is infinite", split_at("inf"), 400, "≥ 0"),
        ("λ overflows single precision", split_at("1e39"), 400, "too large"),
        ("λ missing", get("/api/split?image={start}"), 400, "got “”"),
        ("λ with trailing text (the tool would read 0.5)", split_at("0.5x"), 400, "0.5x"),
        ("λ in digits other than ASCII", split_at("٥"), 400, "got “٥”"),
        ("unknown image", lambda s, i: s.split("0" * 32, "0.5"), 410, "load it again"),
        ("request number is no number", split_at("0.5", "ab" * 8, "x"), 400, "request number"),
        ("client id is malformed", split_at("0.5", "../../x", 1), 400, "client id"),
        ("path outside the page", get("/static/../__init__.py"), 404, "not found"),
        ("result file that was never made", get("/files/{start}/cartoon_00000000.png"), 410, "compute it again"),
        (
            "16-bit result of an 8-bit image",
            get("/files/{start}/cartoon_3f000000_16.png"),
            404,
            "its results are 8-bit",
        ),
        ("16-bit name of a raw file", get("/files/{start}/cartoon_3f000000_16.raw"), 404, "not found"),
        ("foreign Host header", get("/api/config", Host="example.com"), 403, "Host"),
    ],
)
def test_bad_requests_are_refused_and_the_server_goes_on(server, images, why, make_request, status, message):
    folders = sorted(server.tmp.rglob("*"))
    got_status, body = make_request(server, images)
    assert (got_status, message in body["error"]) == (status, True), body
    assert server.answers()
    assert sorted(server.tmp.rglob("*")) == folders, "a refused request left files behind"


def start_id(server):
    return server.json("GET", "/api/config")[1]["start"]["id"]


@pytest.mark.parametrize("extra, status", [(0, 200), (1, 413)])
def test_the_byte_limit_is_the_largest_body_taken(server, tmp_path, extra, status):
    # A valid image padded after its end to exactly --max-bytes is taken; one byte more is not.
    png = SCENE.read_bytes()
    assert len(png) < MAX_BYTES
    path = tmp_path / "padded.png"
    path.write_bytes(png + bytes(MAX_BYTES - len(png) + extra))
    got_status, body = server.upload(path)
    assert got_status == status, body
    assert server.answers()


@pytest.mark.parametrize(
    "why, data, status",
    [
        ("no Content-Length", b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "411"),
        ("Content-Length is no number", b"Content-Length: -5\r\n\r\n", "411"),
        ("body declared far above the limit and never sent", b"Content-Length: 99999999999\r\n\r\n", "413"),
    ],
)
def test_malformed_uploads_are_refused(server, why, data, status):
    head = f"POST /api/images HTTP/1.1\r\nHost: {server.address}\r\n".encode()
    answer = raw_request(server.address, head + data)
    assert answer.split()[1] == status, answer
    assert server.answers()


def test_upload_that_stops_early_leaves_nothing(tmp_path, images):
    explorer = start_explorer(tmp_path)
    try:
        host, port = explorer.address.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=30) as connection:
            connection.sendall(
                f"POST /api/images HTTP/1.1\r\nHost: {explorer.address}\r\n"
                "Content-Length: 5000\r\n\r\n".encode() + images["grey"].read_bytes()[:100]
            )
            connection.shutdown(socket.SHUT_WR)
            assert b" 400 " in connection.makefile("rb").readline()
        (folder,) = explorer.tmp.iterdir()
        assert list(folder.iterdir()) == []
        assert explorer.answers()
    finally:
        assert explorer.stop() == 0


def test_older_request_of_a_page_is_dropped(server):
    """A page's request older than the newest it has sent is not computed; other pages are not affected."""
    image, page, other = start_id(server), os.urandom(8).hex(), os.urandom(8).hex()
    assert server.split(image, "0.8", page, 5)[0] == 200
    assert server.split(image, "0.9", page, 4) == (409, {"error": "superseded by a newer request"})
    assert server.split(image, "0.9", other, 1)[0] == 200
    assert server.split(image, "0.9", page, 5)[0] == 200  # the strip's requests share the newest number
    assert server.split(image, "0.9", page, 6)[0] == 200


def test_several_users_at_once(tmp_path, run_tool, images):
    """Four pages upload and split at the same time; each gets the tool's bytes for its own image and λ."""
    explorer = start_explorer(tmp_path / "server")
    jobs = [(SCENE, "0.25"), (images["grey"], "0.5"), (SCENE, "1.5"), (PNGSUITE / "basn6a08.png", "0.8")]
    results = [None] * len(jobs)
    barrier = threading.Barrier(len(jobs))

    def page(index, image, lam_text):
        client = os.urandom(8).hex()
        barrier.wait()
        status, described = explorer.upload(image, client)
        status, result = explorer.split(described["id"], lam_text, client, 1)
        downloads = result["cartoonPng"], result["texturePng"]
        results[index] = tuple(explorer.request("GET", url)[2] for url in downloads)

    try:
        threads = [threading.Thread(target=page, args=(i, *job)) for i, job in enumerate(jobs)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for (image, lam_text), got in zip(jobs, results):
            assert got == run_tool(image, lam_text)
    finally:
        assert explorer.stop() == 0


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT])
def test_files_only_in_a_temporary_folder_removed_on_exit(tmp_path, how):
    explorer = start_explorer(tmp_path, SCENE)
    try:
        status, described = explorer.upload(PNGSUITE / "basn0g08.png")
        assert explorer.split(described["id"], "0.5")[0] == 200
        (folder,) = explorer.tmp.iterdir()
        assert folder.name.startswith("tvsplit-explore-")
        # the start image's input; the upload's input, cartoon and texture
        assert len([path for path in folder.rglob("*") if path.is_file()]) == 4
        assert list(explorer.cwd.iterdir()) == []
    finally:
        assert explorer.stop(how) == 0
    assert list(explorer.tmp.iterdir()) == []
    assert list(explorer.cwd.iterdir()) == []


def test_files_that_cannot_be_stored_are_told_and_leave_nothing(tmp_path):
    """Files of at most 70000 bytes: an upload larger than that, and one whose samples are, are refused as
    the server's trouble; nothing is left of them and the server goes on."""
    explorer = start_explorer(tmp_path / "server", file_size_limit=70_000)
    try:
        large_file = write_fixture(tmp_path / "large_file.png", photo_like(200, 200, 3))  # about 94000 bytes
        y, x = np.mgrid[0:200, 0:200]
        many_samples = write_fixture(tmp_path / "many_samples.png", np.dstack([x, y, x ^ y]) % 256)  # 120000
        assert many_samples.stat().st_size < 70_000
        for image in large_file, many_samples:
            assert explorer.upload(image) == (507, {"error": "the server cannot store files: File too large"})
        (folder,) = explorer.tmp.iterdir()
        assert list(folder.iterdir()) == []
        assert explorer.answers()
    finally:
        assert explorer.stop() == 0


@pytest.mark.parametrize(
    "why, limit, kept",
    [
        ("two results at most", {"RESULTS_KEPT": 2}, ["0.4", "0.5"]),
        ("the bytes of one result at most", {"RESULT_BYTES_KEPT": 2 * 48 * 64}, ["0.5"]),
        ("the newest is kept even when alone above the bytes", {"RESULT_BYTES_KEPT": 1}, ["0.5"]),
    ],
)
def test_results_beyond_the_budget_are_deleted(tmp_path, images, monkeypatch, why, limit, kept):
    """A results table in this process: the least recently used results go, files and all (downloads
    included), and a result asked for again after that is computed again."""
    from tvsplit._lambda import parse_lambda
    from tvsplit.explore import results as cache

    for name, value in limit.items():
        monkeypatch.setattr(cache, name, value)
    folder = tmp_path / "image"
    folder.mkdir()
    image = cache.Image(str(folder), "grey.png", tvsplit.read_png(str(images["grey"])))
    keys = {text: cache.lambda_key(parse_lambda(text)) for text in ("0.3", "0.4", "0.5")}
    for text in keys:
        result, cached = image.result(float(text))
        assert not cached
        image.png(f"cartoon_{result.key}.png")
    expected = sorted(f"{part}_{keys[text]}.raw" for text in kept for part in ("cartoon", "texture"))
    expected += sorted(f"cartoon_{keys[text]}.png" for text in kept)
    assert sorted(os.listdir(folder), key=lambda name: (name.endswith(".png"), name)) == expected
    assert image.result(0.3)[1] is False


def test_16_bit_files_go_with_their_result(tmp_path, images, monkeypatch):
    """The 16-bit downloads are split for a result still kept, and dropped with it."""
    from tvsplit.explore import results as cache
    from tvsplit.explore.checks import RequestError

    monkeypatch.setattr(cache, "RESULTS_KEPT", 1)
    folder = tmp_path / "image"
    folder.mkdir()
    path = str(images["narrow16"])
    image = cache.Image(
        str(folder), "narrow16.png", tvsplit.read_png(path), "grey, 16-bit", tvsplit.read_png(path, depth=16)
    )
    first, _ = image.result(0.3)
    image.png(f"texture_{first.key}_16.png")
    assert sorted(os.listdir(folder)) == sorted(
        f"{part}_{first.key}{end}" for part in ("cartoon", "texture") for end in (".raw", "_16.png")
    )
    second, _ = image.result(0.4)
    assert sorted(os.listdir(folder)) == [f"cartoon_{second.key}.raw", f"texture_{second.key}.raw"]
    with pytest.raises(RequestError) as refused:
        image.png(f"cartoon_{first.key}_16.png")
    assert refused.value.status == 410
    assert sorted(os.listdir(folder)) == [f"cartoon_{second.key}.raw", f"texture_{second.key}.raw"]


def cpu_seconds(pid):
    """The processor time a process has used so far (user and system), from /proc/PID/stat."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def split_under_way(pid, idle_cpu):
    """Whether an idle server has started to split: nothing else it does uses a tenth of a second."""
    return cpu_seconds(pid) > idle_cpu + 0.1


def test_stopping_during_a_split_ends_cleanly(tmp_path):
    """A signal during a split: the server ends with status 0 and removes its folder, the split answered if it
    finished within the time the server gives a request under way, the connection closed if not (how long the
    split takes depends on how busy the machine is, so either may happen; nothing else may)."""
    big = write_fixture(tmp_path / "big.png", photo_like(300, 600, 3))
    explorer = start_explorer(tmp_path / "server", big)
    image, pid = start_id(explorer), explorer.process.pid
    idle_cpu = cpu_seconds(pid)
    outcome = []

    def ask():
        try:
            outcome.append(explorer.split(image, "0.05"))
        except (ConnectionError, http.client.HTTPException) as closed:
            outcome.append(closed)

    request = threading.Thread(target=ask)
    try:
        request.start()
        wait_until(lambda: split_under_way(pid, idle_cpu))
    finally:
        assert explorer.stop() == 0
        request.join()
    assert list(explorer.tmp.iterdir()) == []
    assert len(outcome) == 1
    if not isinstance(outcome[0], Exception):
        status, result = outcome[0]
        assert status == 200 and len(result["iterations"]) == 3


def wait_until(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


@pytest.mark.parametrize(
    "why, argument, message",
    [
        ("missing", "no_such_file.png", "No such file"),
        ("not an image", HOSTILE / "make_hostile.py", "not an image file"),
        ("hostile", HOSTILE / "header_grey8_100000x100000.png", "megapixels"),
    ],
)
def test_bad_start_image_ends_with_a_message(tmp_path, why, argument, message):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    run = subprocess.run(
        [PYTHON, "-m", "tvsplit.explore", str(argument), "--port", "0"],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "TMPDIR": str(tmp)},
    )
    assert run.returncode == 1
    assert run.stdout == ""
    assert message in run.stderr and str(argument) in run.stderr
    assert list(tmp.iterdir()) == []


def listening_address(port):
    """The local address of the socket listening on port, from /proc/net/tcp (IPv4, hexadecimal)."""
    for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        address, local_port = fields[1].split(":")
        if int(local_port, 16) == port and fields[3] == "0A":  # 0A: listening
            return socket.inet_ntoa(bytes.fromhex(address)[::-1])
    return None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize(
    "why, arguments, address",
    [
        ("loopback only unless told otherwise", [], "127.0.0.1"),
        ("--host names the interface", ["--host", "0.0.0.0"], "0.0.0.0"),
    ],
)
def test_listens_where_it_is_told(tmp_path, why, arguments, address):
    explorer = ExplorerProcess(tmp_path, *arguments)
    try:
        port = int(explorer.address.rsplit(":", 1)[1])
        assert listening_address(port) == address
        assert explorer.address.startswith(address + ":")
    finally:
        assert explorer.stop() == 0


def test_port_option_is_used(tmp_path):
    port = free_port()
    process = subprocess.Popen(
        [PYTHON, "-m", "tvsplit.explore", "--port", str(port)],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    try:
        assert process.stdout.readline() == f"tvsplit explorer: http://127.0.0.1:{port}/\n"
    finally:
        process.terminate()
        assert process.wait(timeout=30) == 0
        process.stdout.close()


@pytest.mark.parametrize("option, value", [("--port", "70000"), ("--max-megapixels", "0"), ("--max-bytes", "-1")])
def test_bad_options_are_refused(option, value):
    run = subprocess.run(
        [PYTHON, "-m", "tvsplit.explore", option, value], capture_output=True, text=True, timeout=60
    )
    assert run.returncode == 2 and option in run.stderr


def test_page_is_served_by_the_package_alone(server):
    """The page's files come from this server, and the page may not fetch anything from anywhere else."""
    status, headers, page = server.request("GET", "/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    policy = headers["Content-Security-Policy"]
    assert "default-src 'none'" in policy and "connect-src 'self'" in policy and "script-src 'self'" in policy
    for asset in re.findall(rb'(?:src|href)="([^"]+)"', page):
        assert asset.startswith(b"/static/"), asset
        assert server.request("GET", asset.decode())[0] == 200


# ---- the page in Chromium


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    flags = [
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--window-size=1400,1000",
        f"--user-data-dir={tmp_path_factory.mktemp('chromium-profile')}",
    ]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    for flag in flags:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.downloads = tmp_path_factory.mktemp("downloads")
    driver.execute_cdp_cmd(
        "Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(driver.downloads)}
    )
    yield driver
    driver.quit()


@pytest.fixture
def page(browser, tmp_path_factory):
    """A fresh explorer without a start image, opened in the browser."""
    explorer = start_explorer(tmp_path_factory.mktemp("page-server"))
    browser.get(explorer.url)
    wait_for(browser, lambda: text(browser, "status") == "no image")
    yield browser, explorer
    assert explorer.stop() == 0


def wait_for(browser, condition, timeout=60):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda _: condition())


def text(browser, element_id):
    return browser.find_element("id", element_id).text


def element(browser, element_id):
    return browser.find_element("id", element_id)


def open_file(browser, path):
    element(browser, "file").send_keys(str(path))


def shown_result(browser, lam_text):
    """Waits until the page shows its result at λ and returns the status line."""
    wait_for(browser, lambda: text(browser, "status").startswith(f"λ = {lam_text}:"))
    return text(browser, "status")


def strip_done(browser):
    captions = [e.text for e in browser.find_elements("css selector", "#strip-cells figcaption")]
    return len(captions) == 4 and all("iterations" in c for c in captions)


CANVAS_PIXELS = """
const canvas = document.getElementById(arguments[0]);
const data = canvas.getContext("2d").getImageData(0, 0, arguments[1], arguments[2]).data;
let text = "";
for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
return btoa(text);
"""


def canvas_pixels(browser, canvas_id, width, height):
    """The top-left width × height pixels a canvas shows, H×W×4."""
    data = base64.b64decode(browser.execute_script(CANVAS_PIXELS, canvas_id, width, height))
    return np.frombuffer(data, np.uint8).reshape(height, width, 4)


def whole_canvas(browser, canvas_id):
    width, height = browser.execute_script(
        "const c = document.getElementById(arguments[0]); return [c.width, c.height];", canvas_id
    )
    return canvas_pixels(browser, canvas_id, width, height)


def split_requests(browser):
    """The λ texts of every split the page asked for."""
    names = browser.execute_script("return performance.getEntriesByType('resource').map(e => e.name);")
    queries = [urllib.parse.parse_qs(urllib.parse.urlsplit(n).query) for n in names if "/api/split" in n]
    return [query["lambda"][0] for query in queries]


def downloaded(browser, link_id):
    """Clicks a download link and returns the name and bytes of the file the browser saved."""
    link = element(browser, link_id)
    name = link.get_attribute("download")
    target = browser.downloads / name
    link.click()
    wait_for(browser, lambda: target.exists() and not list(browser.downloads.glob("*.crdownload")))
    return name, target.read_bytes()


def test_slider_release_shows_and_offers_the_command_line_result(page, run_tool):
    from selenium.webdriver.common.action_chains import ActionChains

    browser, _ = page
    open_file(browser, SCENE)
    shown_result(browser, "0.5")
    wait_for(browser, lambda: strip_done(browser))
    element(browser, "zoom-actual").click()

    # Drag the slider's thumb to the right and release it there.
    slider = element(browser, "lambda-slider")
    offset = slider.size["width"] * 0.2
    ActionChains(browser).click_and_hold(slider).pause(0.1).move_by_offset(offset / 2, 0).pause(
        0.1
    ).move_by_offset(offset / 2, 0).pause(0.1).release().perform()
    lam_text = element(browser, "lambda-text").get_attribute("value")
    assert 0.5 < float(lam_text) < 5
    status = shown_result(browser, lam_text)
    wait_for(browser, lambda: strip_done(browser))

    # Splits were asked for only where the slider was released (each with its strip of four).
    requested = split_requests(browser)
    assert requested[0] == "0.5" and requested[5] == lam_text and len(requested) == 10

    cartoon, texture = run_tool(SCENE, lam_text)
    height, width = 192, 256
    for canvas_id, expected in (
        ("view-input", SCENE.read_bytes()),
        ("view-cartoon", cartoon),
        ("view-texture", texture),
    ):
        shown = canvas_pixels(browser, canvas_id, width, height)
        assert np.array_equal(shown, decode_png(expected, rgba8=True)[0]), canvas_id

    _, _, iterations = tvsplit.split(tvsplit.read_png(str(SCENE)), float(lam_text), return_iterations=True)
    red, green, blue = iterations
    assert f"iterations red {red} · green {green} · blue {blue}; split " in status
    assert re.search(r"split \d+\.\d{3} s$", status)

    assert downloaded(browser, "download-cartoon") == (f"scene_cartoon_lambda_{lam_text}.png", cartoon)
    assert downloaded(browser, "download-texture") == (f"scene_texture_lambda_{lam_text}.png", texture)


def test_text_box_and_strip_choose_exact_values(page, images, run_tool):
    browser, _ = page
    open_file(browser, images["grey"])
    shown_result(browser, "0.5")
    box = element(browser, "lambda-text")
    box.clear()
    box.send_keys("0.8125\n")
    shown_result(browser, "0.8125")
    wait_for(browser, lambda: strip_done(browser))
    # the slider follows the exact value: 0.8125 lies at log(0.8125 / 0.05) / log(100) of its travel
    assert element(browser, "lambda-slider").get_attribute("value") == "605"

    captions = [e.text for e in browser.find_elements("css selector", "#strip-cells figcaption")]
    assert [c.split(":")[0] for c in captions] == ["λ = 0.406", "λ = 0.575", "λ = 1.15", "λ = 1.63"]
    browser.find_elements("css selector", "#strip-cells figure")[2].click()
    shown_result(browser, "1.15")
    assert box.get_attribute("value") == "1.15"
    cartoon, _ = run_tool(images["grey"], "1.15")
    element(browser, "zoom-actual").click()
    assert np.array_equal(canvas_pixels(browser, "view-cartoon", 64, 48), decode_png(cartoon, rgba8=True)[0])


def test_kinds_colours_and_16_bit_downloads_on_the_page(page, images, run_tool):
    """A 16-bit image is named as such and offers the files of `tvsplit --depth 16` beside the 8-bit ones; a
    palette image that follows is shown in its colours, without 16-bit downloads."""
    browser, _ = page
    narrow = images["narrow16"]
    open_file(browser, narrow)
    shown_result(browser, "0.5")
    assert text(browser, "image-name") == "narrow16.png · 52 × 40 · grey, 16-bit"
    cartoon, texture = run_tool(narrow, "0.5")
    deep_cartoon, deep_texture = run_tool(narrow, "0.5", "--depth", "16")
    assert downloaded(browser, "download-cartoon-16") == ("narrow16_cartoon_lambda_0.5_16-bit.png", deep_cartoon)
    assert downloaded(browser, "download-texture-16") == ("narrow16_texture_lambda_0.5_16-bit.png", deep_texture)
    assert downloaded(browser, "download-cartoon") == ("narrow16_cartoon_lambda_0.5.png", cartoon)
    # the detail that 8 bits cut away is in the 16-bit cartoon
    assert len(np.unique(decode_png(cartoon)[0])) <= 4 and len(np.unique(decode_png(deep_cartoon)[0])) > 50

    palette = PNGSUITE / "basn3p04.png"
    open_file(browser, palette)
    wait_for(browser, lambda: text(browser, "image-name").startswith("basn3p04.png"))
    shown_result(browser, "0.5")
    assert text(browser, "image-name") == "basn3p04.png · 32 × 32 · palette, 15 colours"
    assert element(browser, "download-cartoon").is_displayed()
    assert not element(browser, "download-cartoon-16").is_displayed()
    assert not element(browser, "download-texture-16").is_displayed()
    element(browser, "zoom-actual").click()
    opaque = np.dstack([colours_of(palette, 8), np.full((32, 32, 1), 255, np.uint8)])
    assert np.array_equal(canvas_pixels(browser, "view-input", 32, 32), opaque)
    palette_cartoon, _ = run_tool(palette, "0.5")
    assert np.array_equal(
        canvas_pixels(browser, "view-cartoon", 32, 32), decode_png(palette_cartoon, rgba8=True)[0]
    )


def test_newer_request_replaces_an_older_one(page, run_tool):
    """Two values sent at once: the page ends on the later one, whatever the order the answers come in."""
    browser, _ = page
    open_file(browser, SCENE)
    shown_result(browser, "0.5")
    browser.execute_script(
        """
        const box = document.getElementById("lambda-text");
        for (const value of ["0.1", "3"]) {
          box.value = value;
          box.dispatchEvent(new Event("change"));
        }"""
    )
    shown_result(browser, "3")
    wait_for(browser, lambda: strip_done(browser))
    assert element(browser, "lambda-text").get_attribute("value") == "3"
    _, texture = run_tool(SCENE, "3")
    element(browser, "zoom-actual").click()
    assert np.array_equal(canvas_pixels(browser, "view-texture", 256, 192), decode_png(texture, rgba8=True)[0])
    assert downloaded(browser, "download-texture")[1] == texture


WHEEL = """
const canvas = document.getElementById(arguments[0]), rect = canvas.getBoundingClientRect();
canvas.dispatchEvent(new WheelEvent("wheel", {
  deltaY: arguments[1], clientX: rect.left + rect.width * arguments[2],
  clientY: rect.top + rect.height * arguments[3], cancelable: true}));
"""


def wheel(browser, canvas_id, delta, x, y):
    """Turns the mouse wheel over a point of a canvas given as fractions of its width and height."""
    browser.execute_script(WHEEL, canvas_id, delta, x, y)


def test_zoom_and_pan_move_the_views_together(page):
    """At λ = 5 nothing leaves the cartoon, so input and cartoon views must match pixel for pixel wherever
    they look; the texture view must cover the same region."""
    from selenium.webdriver.common.action_chains import ActionChains

    browser, _ = page
    open_file(browser, SCENE)
    shown_result(browser, "0.5")
    box = element(browser, "lambda-text")
    box.clear()
    box.send_keys("5\n")
    shown_result(browser, "5")
    before = whole_canvas(browser, "view-input")

    wheel(browser, "view-cartoon", -300, 0.3, 0.4)
    ActionChains(browser).move_to_element(element(browser, "view-texture")).click_and_hold().move_by_offset(
        -40, 25
    ).release().perform()

    views = {name: whole_canvas(browser, f"view-{name}") for name in ("input", "cartoon", "texture")}
    assert text(browser, "zoom-level") != "100 %"
    assert not np.array_equal(views["input"], before)
    assert np.array_equal(views["input"], views["cartoon"])
    assert np.array_equal(views["input"][..., 3] > 0, views["texture"][..., 3] > 0)
    assert (views["input"][..., 3] == 0).any(), "the zoomed views should still show an edge of the image"


def choose(file):
    """Picks a file in the page's file dialog: a fixture's name or a path."""
    return lambda browser, images: open_file(browser, images[file] if isinstance(file, str) else file)


@pytest.mark.parametrize(
    "why, action, message",
    [
        ("not an image", choose("not_png"), "notes.png: this is not an image file this server reads"),
        ("hostile: a header and no data", choose(HOSTILE / "header_palette1_1x1000000.png"), "cannot be decoded"),
        (
            "hostile: 10^10 pixels claimed",
            choose(HOSTILE / "header_grey8_100000x100000.png"),
            "100000 × 100000 pixels (10000 megapixels)",
        ),
        ("above the pixel limit", choose("too_many_pixels"), "at most 2 megapixels"),
        ("above the byte limit", choose("too_many_bytes"), f"at most {MAX_BYTES} (--max-bytes)"),
        (
            "malformed λ",
            lambda b, i: type_lambda(b, "abc"),
            "λ must be a decimal number ≥ 0, such as 0.5; got “abc”",
        ),
        ("negative λ", lambda b, i: type_lambda(b, "-0.5"), "got “-0.5”"),
    ],
)
def test_bad_input_gets_a_message_and_the_page_goes_on(page, images, why, action, message):
    browser, explorer = page
    open_file(browser, images["grey"])
    status = shown_result(browser, "0.5")
    name = text(browser, "image-name")
    action(browser, images)
    wait_for(browser, lambda: element(browser, "message").is_displayed())
    assert message in text(browser, "message")
    assert explorer.answers()
    # The image and its result stay on the page, and the next request works.
    assert (text(browser, "image-name"), text(browser, "status")) == (name, status)
    type_lambda(browser, "0.7")
    shown_result(browser, "0.7")
    assert not element(browser, "message").is_displayed()


def type_lambda(browser, value):
    box = element(browser, "lambda-text")
    box.clear()
    box.send_keys(value + "\n")


def test_dropped_file_is_loaded(page, images):
    browser, _ = page
    data = base64.b64encode(images["grey"].read_bytes()).decode()
    browser.execute_script(
        """
        const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
        const transfer = new DataTransfer();
        transfer.items.add(new File([bytes], "dropped.png", {type: "image/png"}));
        document.body.dispatchEvent(
            new DragEvent("drop", {dataTransfer: transfer, bubbles: true, cancelable: true}));
        """,
        data,
    )
    shown_result(browser, "0.5")
    assert text(browser, "image-name") == "dropped.png · 64 × 48 · grey"


def test_page_loads_nothing_from_elsewhere_and_the_screenshot(browser, tmp_path):
    """The README's screenshot: the page started with the example scene, after its strip is complete."""
    explorer = start_explorer(tmp_path / "server", SCENE)
    try:
        browser.get(explorer.url)
        shown_result(browser, "0.5")
        wait_for(browser, lambda: strip_done(browser))
        assert text(browser, "image-name") == "scene.png · 256 × 192 · RGB"
        origins = browser.execute_script(
            "return performance.getEntriesByType('resource').map(e => new URL(e.name).origin);"
        )
        assert set(origins) == {explorer.url.rstrip("/")}
        target = Path(os.environ.get("TVSPLIT_SCREENSHOT", tmp_path / "explorer.png"))
        browser.execute_script("window.scrollTo(0, 0);")
        wheel(browser, "view-input", -300, 0.5, 0.5)  # twice the size: pixels show
        assert text(browser, "zoom-level") == "200 %"
        assert browser.save_screenshot(str(target))
        height, width = decode_png(target)[0].shape[:2]
        assert width >= 1000 and height >= 700
    finally:
        assert explorer.stop() == 0
