// The banded split's pieces (split_bands.h) on numpy arrays: the pass schedule, a window's advance, its energy
// terms and the ordered sum continued, for a split run band by band (python/tvsplit/_dask_split.py). Unlike the
// module's other functions these check their arrays themselves (float32, C order, shapes that agree) and raise
// ValueError, as they are called straight from the tasks of a cluster.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "bindings.h"
#include "split_bands.h"
#include "team_thread.h"

namespace py = pybind11;

namespace tvsplit_core {
namespace {

// The float32 C-order array a function takes, without a copy: anything else is refused by name.
py::array_t<float> Samples(const py::handle &object, const char *name, int ndim) {
  if (!py::isinstance<py::array>(object))
    throw py::value_error(std::string(name) + " must be a numpy array, not " + std::string(py::str(object.get_type())));
  // reinterpret_borrow checks nothing, so the isinstance test above has to come first.
  const auto array = py::reinterpret_borrow<py::array>(object);
  // Compares the dtype object itself, not its size or kind, so a byte-swapped float32 array is
  // refused too.
  if (!array.dtype().is(py::dtype::of<float>()))
    throw py::value_error(std::string(name) + " must be float32, not " + std::string(py::str(array.dtype())));
  if (array.ndim() != ndim)
    throw py::value_error(std::string(name) + " must be " + std::to_string(ndim) + "-D, not " +
                          std::to_string(array.ndim()) + "-D");
  // C order puts sample (y, x) at y*nx + x, which the raw pointers passed on below rely on.
  if ((array.flags() & py::array::c_style) == 0) throw py::value_error(std::string(name) + " must be C-contiguous");
  // Borrows the caller's own object instead of converting it, so what the advance writes lands in
  // the caller's array and not in a copy.
  return py::reinterpret_borrow<py::array_t<float>>(array);
}

// A window's plane (rows, nx), of the same shape as f's and writable where the advance writes it.
py::array_t<float> Plane(const py::handle &object, const char *name, const py::array_t<float> *like, bool written) {
  py::array_t<float> plane = Samples(object, name, 2);
  // Only f is checked with a null like: its shape is the one the other planes are measured
  // against.
  if (like != nullptr && (plane.shape(0) != like->shape(0) || plane.shape(1) != like->shape(1)))
    throw py::value_error(std::string(name) + " must have f's shape (" + std::to_string(like->shape(0)) + ", " +
                          std::to_string(like->shape(1)) + ")");
  if (written && !plane.writeable()) throw py::value_error(std::string(name) + " must be writable");
  return plane;
}

// Updates ubar, py and px in place and returns nothing. With the full halo of 11, band [20, 40) is
// passed as window rows [9, 51); ten iterations cost ten rows at each inner edge, leaving rows
// 19..40 exact, which covers the band and row 40 below it.
void AdvanceWindow(const py::handle &fObject, const py::handle &ubarObject, const py::handle &pyObject,
                   const py::handle &pxObject, int iterations, float lambda) {
  const py::array_t<float> f = Plane(fObject, "f", nullptr, false);
  py::array_t<float> ubar = Plane(ubarObject, "ubar", &f, true);
  py::array_t<float> py = Plane(pyObject, "py", &f, true);
  // The local py above does not hide the namespace here, because a name before :: is looked up
  // among namespaces and types only.
  py::array_t<float> px = Plane(pxObject, "px", &f, true);
  if (iterations < 0) throw py::value_error("iterations must be >= 0, not " + std::to_string(iterations));
  const auto rows = static_cast<std::size_t>(f.shape(0)), nx = static_cast<std::size_t>(f.shape(1));
  const float *const fIn = f.data();
  float *const u = ubar.mutable_data(), *const dualY = py.mutable_data(), *const dualX = px.mutable_data();
  // The pass writes three of the planes while reading all four, so one buffer in two roles would
  // be overwritten under the other; the six comparisons are the pairs of four.
  if (u == fIn || u == dualY || u == dualX || dualY == dualX || dualY == fIn || dualX == fIn)
    throw py::value_error("f, ubar, py and px must be four different arrays");
  // Every Python object is read and every error raised before this point. Declared last, release
  // is destroyed first, so the GIL is held again when the array references are dropped.
  py::gil_scoped_release release;
  RunOnTeam(0, [&] { tvsplit::AdvanceWindow(fIn, u, dualY, dualX, nx, rows, iterations, lambda); });
}

py::array_t<float> WindowEnergyTerms(const py::handle &fObject, const py::handle &ubarObject, py::ssize_t first,
                                     py::ssize_t count, float lambda) {
  const py::array_t<float> f = Plane(fObject, "f", nullptr, false);
  const py::array_t<float> ubar = Plane(ubarObject, "ubar", &f, false);
  const py::ssize_t rows = f.shape(0), nx = f.shape(1);
  // Once first <= rows is known, rows - first cannot be negative, and the test needs no sum that
  // might overflow. With 42 rows and first 11, a count of 31 passes and 32 is refused.
  if (first < 0 || count < 0 || first > rows || count > rows - first)
    throw py::value_error("rows [first, first + count) = [" + std::to_string(first) + ", " +
                          std::to_string(first + count) + ") must lie in the window's " + std::to_string(rows) +
                          " rows");
  // Flat, as ContinueOrderedSum takes it: the terms of window row first + i start at i*nx. A count
  // of 0 gives an empty array.
  py::array_t<float> terms(count * nx);
  const float *const fIn = f.data(), *const u = ubar.data();
  float *const out = terms.mutable_data();
  {
    py::gil_scoped_release release;
    RunOnTeam(0, [&] {
      tvsplit::WindowEnergyTerms(fIn, u, static_cast<std::size_t>(nx), static_cast<std::size_t>(rows),
                                 static_cast<std::size_t>(first), static_cast<std::size_t>(count), lambda, out);
    });
  }
  return terms;
}

// Each band's result is the start of the next, from the top band down. Adding separate band sums
// would round differently: in float, (16777216 + 1) + 1 stays 16777216, while 16777216 + (1 + 1)
// is 16777218.
float ContinueOrderedSum(float start, const py::handle &termsObject) {
  const py::array_t<float> terms = Samples(termsObject, "terms", 1);
  const float *const in = terms.data();
  const auto count = static_cast<std::size_t>(terms.shape(0));
  float sum = start;
  py::gil_scoped_release release;
  // The lambda writes sum by reference, so RunOnTeam must have finished it before the return reads
  // sum.
  RunOnTeam(0, [&] { sum = tvsplit::ContinueOrderedSum(start, in, count); });
  return sum;
}

}  // namespace

// A caller loops until done: it advances each band's window by next_iterations, and if next_tested
// held for that pass, chains the bands' energy terms through continue_ordered_sum. Then it calls
// finish, which moves the schedule on, so next_iterations and next_tested must be read before it.
void DefineBands(py::module_ &m) {
  m.attr("PASS_ITERATIONS") = tvsplit::kPassIterations;
  m.attr("BAND_HALO") = tvsplit::kBandHalo;
  py::class_<tvsplit::PassSchedule>(m, "PassSchedule",
                                    "The passes and energy tests of one channel's solve, as the whole-plane solver "
                                    "runs them.")
      .def(py::init([](int iterations, py::ssize_t pixels) {
             // pixels is signed so that a negative count reaches this check; cast to size_t first,
             // it would wrap to a huge one.
             if (pixels < 1) throw py::value_error("pixels must be >= 1, not " + std::to_string(pixels));
             return tvsplit::PassSchedule(iterations, static_cast<std::size_t>(pixels));
           }),
           py::arg("iterations"), py::arg("pixels"))
      .def_property_readonly("done", &tvsplit::PassSchedule::Done)
      .def_property_readonly("next_iterations", &tvsplit::PassSchedule::NextIterations)
      .def_property_readonly("next_tested", &tvsplit::PassSchedule::NextTested)
      .def("finish", &tvsplit::PassSchedule::Finish, py::arg("energy_sum"))
      .def_property_readonly("iterations", &tvsplit::PassSchedule::Iterations);
  // The weight is called lam because lambda is a reserved word in Python and could not be passed
  // by keyword.
  m.def("advance_window", &AdvanceWindow, py::arg("f"), py::arg("ubar"), py::arg("py"), py::arg("px"),
        py::arg("iterations"), py::arg("lam"));
  m.def("window_energy_terms", &WindowEnergyTerms, py::arg("f"), py::arg("ubar"), py::arg("first"), py::arg("count"),
        py::arg("lam"));
  m.def("continue_ordered_sum", &ContinueOrderedSum, py::arg("start"), py::arg("terms"));
}

}  // namespace tvsplit_core
