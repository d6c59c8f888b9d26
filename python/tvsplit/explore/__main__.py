"""The explorer's command line: python3 -m tvsplit.explore [IMAGE] [--port N] [--host ADDR] ..."""

import argparse
import math
import shutil
import signal
import sys
import tempfile

from .checks import RequestError
from .images import Explorer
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
    parser.add_argument("image", nargs="?", help="a PNG image to start with")
    parser.add_argument("--port", type=int, default=8000,
                        help="port to listen on; 0 picks a free one (default 8000)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--max-megapixels", type=positive(float), default=DEFAULT_MAX_MEGAPIXELS,
                        help=f"largest image accepted, in megapixels (default {DEFAULT_MAX_MEGAPIXELS:g})")
    parser.add_argument("--max-bytes", type=positive(int), default=DEFAULT_MAX_BYTES,
                        help=f"largest upload accepted, in bytes (default {DEFAULT_MAX_BYTES})")
    arguments = parser.parse_args(argv)
    if not 0 <= arguments.port <= 65535:
        parser.error(f"--port must be 0 to 65535: {arguments.port}")
    return arguments


def main(argv=None):
    arguments = parse_arguments(argv)
    folder = tempfile.mkdtemp(prefix="tvsplit-explore-")
    # SIGTERM ends the server like Ctrl-C, so that the temporary folder is removed either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        explorer = Explorer(folder, int(arguments.max_megapixels * 1e6), arguments.max_bytes)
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
            except (KeyboardInterrupt, SystemExit):
                pass
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            explorer.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
