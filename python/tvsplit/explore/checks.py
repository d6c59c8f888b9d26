"""The checks of a request, and RequestError, which carries a refusal's HTTP status and message."""

import re
import time

import numpy as np

from .._images import format_names, png_header
from .._lambda import BLANKS, LambdaError, parse_lambda

TOKEN = re.compile(r"[0-9a-f]{16,64}")
SHOWN_TEXT = 40  # characters of a refused λ text quoted back
NOT_AN_IMAGE = f"this is not an image file this server reads ({format_names()})"
SAME_ORIGIN_SITES = {"same-origin", "none"}  # Sec-Fetch-Site values of the page itself, or of the user


class RequestError(Exception):
    """A request the server refuses, with the HTTP status and the message the page shows."""

    def __init__(self, status, message, broken=False):
        super().__init__(message)
        self.status = status
        self.message = message
        self.unread = 0  # bytes of the request body not read when it was refused
        self.broken = broken  # the connection failed: answer if possible, then close it


def lambda_text(text):
    """The λ text as the page shows it back: without the white space around it, which the tool skips."""
    return text.strip(BLANKS)


def request_lambda(text):
    """λ from a request's text, as the command line reads it (decimal text to double, then to single
    precision); anything the tool refuses is refused with a message."""
    try:
        return parse_lambda(text)
    except LambdaError as error:
        shown = lambda_text(text)
        if error.too_large:
            raise RequestError(400, f"λ = {shown} is too large for single precision")
        raise RequestError(400, f"λ must be a decimal number ≥ 0, such as 0.5; got “{shown[:SHOWN_TEXT]}”")


def png_dimensions(head):
    """(width, height) from the header chunk at the start of a PNG (its first _images.HEADER_BYTES bytes), or
    None when the data is no PNG or the chunk is not there (the decoders then refuse the file). Raises
    RequestError when there is no data."""
    if not head:
        raise RequestError(415, NOT_AN_IMAGE)
    header = png_header(head)
    return (header.width, header.height) if header.has_ihdr else None


def megapixels(pixels):
    """A pixel count in megapixels, to three significant digits and without an exponent."""
    return np.format_float_positional(float(f"{pixels / 1e6:.3g}"), trim="-")


def check_pixels(width, height, max_pixels):
    if width * height > max_pixels:
        raise RequestError(
            413,
            f"the image has {width} × {height} pixels ({megapixels(width * height)} megapixels); "
            f"this server takes at most {megapixels(max_pixels)} megapixels (--max-megapixels)",
        )


def check_client_id(client_id):
    if not TOKEN.fullmatch(client_id):
        raise RequestError(400, "malformed client id")


def check_same_origin(headers, origin):
    """Refuses a request that a page of another origin made: its Origin header, when there is one, must be
    this server's origin, and its Sec-Fetch-Site, when there is one, same-origin (or none: typed by the
    user). A browser sends Origin with every cross-origin POST; a request with neither header comes from a
    program such as curl, not from a page, and is served."""
    sent_origin = headers.get("Origin")
    site = headers.get("Sec-Fetch-Site")
    if sent_origin is not None and sent_origin != origin:
        raise RequestError(403, f"refused: a request from another site ({sent_origin[:SHOWN_TEXT]})")
    if site is not None and site.lower() not in SAME_ORIGIN_SITES:
        raise RequestError(403, f"refused: a request from another site (Sec-Fetch-Site: {site[:SHOWN_TEXT]})")


class Body:
    """A request body, read against one deadline for the whole of it rather than a timeout per read."""

    def __init__(self, rfile, connection, deadline):
        self.rfile = rfile
        self.connection = connection
        self.deadline = deadline

    def read(self, size):
        """Up to size bytes, from at most one read of the socket."""
        remaining = self.deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError
        self.connection.settimeout(remaining)
        return self.rfile.read1(size)


def receive(body, size):
    """Up to size bytes of a request body, at least one; RequestError when the client stops sending or is
    too slow."""
    try:
        data = body.read(size)
    except TimeoutError:
        raise RequestError(408, "the upload took too long", broken=True)
    except OSError:  # a reset connection
        data = b""
    if size and not data:
        raise RequestError(400, "the upload ended early", broken=True)
    return data


def receive_exactly(body, size):
    """size bytes of a request body (all of them arrive or RequestError)."""
    data = b""
    while len(data) < size:
        data += receive(body, size - len(data))
    return data


def store(write, *arguments):
    """Writes into the temporary folder; a full or failing disk is the server's trouble, told as such."""
    try:
        write(*arguments)
    except OSError as error:
        raise RequestError(507, f"the server cannot store files: {error.strerror or error}")
