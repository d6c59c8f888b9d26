"""The explorer's command line: python3 -m tvsplit.explore [IMAGE] [--port N] [--host ADDR] ..."""

import argparse
import decimal
import math
import os
import shutil
import signal
import sys
import tempfile

from .. import __version__
from .._images import format_names
from .checks import RequestError
from .sessions import Explorer
from .server import Server, static_files

DEFAULT_MAX_MEGAPIXELS = 50.0
DEFAULT_MAX_BYTES = 256 << 20


def positive(kind):
    def parse(text):
        value = kind(text)
        if not value > 0 or not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a positive number: {text}")
        return value

    return parse


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m tvsplit.explore",
        description="Serve a page that shows an image's cartoon and texture as λ changes.",
    )
    parser.add_argument("--version", action="version", version=f"tvsplit {__version__}")
    parser.add_argument("image", nargs="?", help=f"an image to start with ({format_names()})")
    parser.add_argument(
        "--port", type=int, default=8000, help="port to listen on; 0 picks a free one (default 8000)"
    )
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument(
        "--max-megapixels",
        type=positive(float),
        default=DEFAULT_MAX_MEGAPIXELS,
        help=f"largest image accepted, in megapixels (default {DEFAULT_MAX_MEGAPIXELS:g})",
    )
    parser.add_argument(
        "--max-bytes",
        type=positive(int),
        default=DEFAULT_MAX_BYTES,
        help=f"largest upload accepted, in bytes (default {DEFAULT_MAX_BYTES})",
    )
    arguments = parser.parse_args(argv)
    if not 0 <= arguments.port <= 65535:
        parser.error(f"--port must be 0 to 65535: {arguments.port}")
    return arguments


class Stop(BaseException):
    """SIGINT, SIGTERM or SIGHUP: the explorer stops."""


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
ANSWER_SECONDS = 0.5  # how long requests under way (a split) may take to be answered once stopping


def stop(signum, frame, stopping=[]):
    # The first signal stops the explorer within a second; later ones have nothing to add.
    if not stopping:
        stopping.append(signum)
        raise Stop


def remove_folder(folder):
    """Removes the temporary folder; again while a request still running adds a file to it (once the
    folder itself is gone, nothing can be made in it)."""
    while os.path.lexists(folder):
        shutil.rmtree(folder, ignore_errors=True)


def pixel_limit(megapixels):
    """The most pixels an image may have, from the limit in megapixels as typed (its shortest decimal form,
    so that 0.000249 is 249 pixels, not the 248.99999999999997 of a binary multiplication)."""
    return int(decimal.Decimal(repr(megapixels)).scaleb(6))


def main(argv=None):
    arguments = parse_arguments(argv)
    for signum in STOP_SIGNALS:
        signal.signal(signum, stop)
    folder = tempfile.mkdtemp(prefix="tvsplit-explore-")
    answered = True
    try:
        explorer = Explorer(folder, pixel_limit(arguments.max_megapixels), arguments.max_bytes)
        if arguments.image:
            try:
                explorer.load_start(arguments.image)
            except (RequestError, OSError) as error:
                message = error.message if isinstance(error, RequestError) else error.strerror
                print(f"tvsplit.explore: {arguments.image}: {message}", file=sys.stderr)
                return 1
        try:
            server = Server(arguments.host, arguments.port, explorer, static_files())
        except OSError as error:
            where = f"{arguments.host} port {arguments.port}"
            print(f"tvsplit.explore: cannot listen on {where}: {error.strerror}", file=sys.stderr)
            return 1
        with server:
            host, port = server.server_address[:2]
            shown = f"[{host}]" if ":" in host else host
            print(f"tvsplit explorer: http://{shown}:{port}/", flush=True)
            try:
                server.serve_forever()
            except Stop:
                pass
            server.stop_reading()
            answered = explorer.close(ANSWER_SECONDS)
    except Stop:  # before the server was listening
        pass
    finally:
        remove_folder(folder)
    if not answered:
        # A split still runs in a thread of the compiled module: end the process without waiting for it.
        sys.stdout.flush()
        os._exit(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
