// The parts of tvsplit._core defined outside core.cpp, each added to the module by one call.
#ifndef TVSPLIT_CORE_BINDINGS_H
#define TVSPLIT_CORE_BINDINGS_H

#include <pybind11/pybind11.h>

namespace tvsplit_core {

// run_tool: the tvsplit tool's whole run, for `python -m tvsplit` (tool.cpp).
void DefineTool(pybind11::module_ &m);

// png_header and png_header_bytes: a PNG's signature and IHDR read from a file's first bytes (png_header.cpp).
void DefinePngHeader(pybind11::module_ &m);

// PASS_ITERATIONS, BAND_HALO, PassSchedule, advance_window, window_energy_terms and continue_ordered_sum: the
// pieces of a split run band by band (bands.cpp).
void DefineBands(pybind11::module_ &m);

// PngRowReader and write_png_rows: a PNG read and written a band of rows at a time (png_rows.cpp).
void DefinePngRows(pybind11::module_ &m);

}  // namespace tvsplit_core

#endif  // TVSPLIT_CORE_BINDINGS_H
