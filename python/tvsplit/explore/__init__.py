"""A local web page for choosing λ: the input, its cartoon and its texture side by side, recomputed when the
λ slider is released.

    python3 -m tvsplit.explore [IMAGE] [--port N] [--host ADDR] [--max-megapixels M] [--max-bytes B]

The server listens on 127.0.0.1 unless --host names another interface, serves every file of the page itself
(nothing is fetched from the network) and keeps uploads and results in one temporary folder, removed on exit.
The cartoon and texture it offers for download are written by tvsplit.write_png, so they hold the bytes that
`tvsplit IMAGE λ cartoon.png texture.png` writes.

Its modules: checks (what a request may ask, refused with RequestError), images (the decoded images and
their cached results), server (the HTTP layer) and __main__ (the command line).
"""
