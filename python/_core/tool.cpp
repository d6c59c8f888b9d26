// _core.run_tool: the tvsplit tool run in this process, its messages, statuses and bytes its own. The tool acts
// for the whole process (signal handlers that remove its temporary files and end the process, getopt's global
// state), so this is for `python -m tvsplit`, where the process is the tool, and never for library code.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bindings.h"
#include "tool.h"

namespace py = pybind11;

namespace {

// An argument as the tool gets it from the system: bytes as they are, text encoded as the file system's
// encoding does it (os.fsencode, which gives back the bytes of a sys.argv that did not decode).
std::string ArgumentBytes(const py::handle &argument) {
  if (py::isinstance<py::bytes>(argument)) return argument.cast<std::string>();
  const py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(argument.ptr()));
  if (!encoded) throw py::error_already_set();
  return encoded.cast<std::string>();
}

void FlushPythonStream(const char *name) {
  const py::object stream = py::module_::import("sys").attr(name);
  if (!stream.is_none()) stream.attr("flush")();
}

int RunTool(const py::list &argv) {
  std::vector<std::string> arguments;
  for (const py::handle argument : argv) arguments.push_back(ArgumentBytes(argument));
  std::vector<char *> pointers;
  for (std::string &argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  // What Python printed comes before the tool's output; what the tool printed is out when this returns.
  FlushPythonStream("stdout");
  FlushPythonStream("stderr");
  int status = 0;
  {
    py::gil_scoped_release release;
    status = tvsplit::RunTool(static_cast<int>(arguments.size()), pointers.data());
    std::fflush(stdout);
    std::fflush(stderr);
  }
  return status;
}

}  // namespace

void tvsplit_core::DefineTool(py::module_ &m) {
  m.def("run_tool", &RunTool, py::arg("argv"),
        "Runs the tvsplit tool on argv (argv[0] the program's name) and returns its exit status. It installs "
        "process-wide signal handlers: for python -m tvsplit only.");
}
