"""python -m tvsplit [-q] [-i N] [-t N] [--] image lambda cartoon texture: the tvsplit tool, run by the
package (see tvsplit._command)."""
import signal
import sys

from ._command import main

if __name__ == "__main__":
    # A file-size limit (ulimit -f) fails the write that passes it, instead of ending the process; Python
    # already ignores SIGPIPE, so a reader of standard output that goes away fails that write too.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    sys.exit(main())
