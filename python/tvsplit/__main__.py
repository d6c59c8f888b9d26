"""python -m tvsplit [-q] [-i N] [-t N] [--] image lambda cartoon texture: the tvsplit tool, run by the
package (see tvsplit._command)."""
import sys

from ._command import main

if __name__ == "__main__":
    sys.exit(main())
