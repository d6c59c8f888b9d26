"""A local web page for choosing λ: the input, its cartoon and its texture side by side, recomputed when the
λ slider is released.

    python3 -m tvsplit.explore [IMAGE] [--port N] [--host ADDR] [--max-megapixels M] [--max-bytes B] [--version]

The server listens on 127.0.0.1 unless --host names another interface, serves every file of the page itself
(nothing is fetched from the network) and keeps uploads and results in one temporary folder, removed on exit.
It takes PNG files, and the other formats of tvsplit._images.FORMATS through Pillow; the page names each file's kind
("palette, 16 colours", "grey, 16-bit", "JPEG, RGB": kinds.py lists them) and shows its colours. The cartoon
and texture it offers for download are written by tvsplit.write_png, so that for a PNG they hold the bytes
that `tvsplit IMAGE λ cartoon.png texture.png` writes; for a 16-bit PNG it also offers the 16-bit files of
`tvsplit --depth 16 IMAGE λ cartoon.png texture.png`. Uploads and splits must come from its own page (Origin
and Sec-Fetch-Site are checked); SIGINT, SIGTERM and SIGHUP stop it within a second.

Its modules: checks (what a request may ask, refused with RequestError), sessions (the images held, each
decoded once, the pages and the limits they share), results (an image's results, computed once and kept),
kinds (the kind of an image file, as the page names it), server (the HTTP layer, and the page's files in
static/) and __main__ (the command line).
"""
