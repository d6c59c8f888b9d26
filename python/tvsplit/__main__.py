"""python -m tvsplit [options] [--] image lambda cartoon texture: the tvsplit tool itself, run in this process
through the package's compiled module (its command line, messages, exit statuses and output bytes are the
tool's own; `python -m tvsplit -h` prints its help)."""
import sys

from . import _core

if __name__ == "__main__":
    # The tool takes over the process: its signal handlers remove the temporary files of an interrupted run.
    sys.exit(_core.run_tool(["tvsplit", *sys.argv[1:]]))
