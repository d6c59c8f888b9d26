// _core.run_tool: the tvsplit tool run in this process, its messages, statuses and bytes its own. The tool acts
// for the whole process (signal handlers that remove its temporary files and end the process, getopt's global
// state), so this is for `python -m tvsplit`, where the process is the tool, and never for library code.
// _core.parse_command_line: the tool's command line read for another command built around it (tvsplit-large),
// with the tool's own parser, help and messages; getopt's global state again makes it for that command's
// process only. _core.output_error: whether an output could be created, as the tool finds out before it splits.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bindings.h"
#include "command_line.h"
#include "io_png_output.h"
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

// argv as the C strings a main() gets, kept alive by the vector of strings.
struct Arguments {
  explicit Arguments(const py::list &argv) {
    for (const py::handle argument : argv) texts.push_back(ArgumentBytes(argument));
    for (std::string &text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
  }
  int count() const { return static_cast<int>(texts.size()); }
  std::vector<std::string> texts;
  std::vector<char *> pointers;
};

// What Python printed comes before the tool's output.
void FlushPythonStreams() {
  FlushPythonStream("stdout");
  FlushPythonStream("stderr");
}

py::object DecodedPath(const char *path) { return py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path)); }

const char *CompressionName(io_png_compression compression) {
  switch (compression) {
    case IO_PNG_COMPRESSION_FAST:
      return "fast";
    case IO_PNG_COMPRESSION_SMALL:
      return "small";
    default:
      return "default";
  }
}

// The command line read as the tool reads it, with the command's own options (their values checked by `check`,
// which returns None or what the option needs). Returns the exit status when the command is not to run (help,
// version, a refused command line: printed), else a dict of the tool's options and operands, with "own": the
// command's options as (name, value) pairs in the order given.
py::object ParseToolCommandLine(const py::list &argv, const std::string &program, const std::vector<std::string> &own,
                                const std::string &usageOptions, const std::string &about,
                                const std::string &optionsHelp, const std::string &versions,
                                const std::function<py::object(const std::string &, const std::string &)> &check) {
  Arguments arguments(argv);
  tvsplit::CommandSyntax syntax;
  syntax.program = program.c_str();
  syntax.options = own;
  syntax.usageOptions = usageOptions;
  syntax.about = about;
  syntax.optionsHelp = optionsHelp;
  syntax.versions = versions;
  syntax.check = [&check](const std::string &option, const char *value) {
    const py::object need = check(option, value);
    return need.is_none() ? std::string() : need.cast<std::string>();
  };
  tvsplit::Options options;
  tvsplit::OptionValues values;
  int status = 0;
  FlushPythonStreams();
  const bool run =
      tvsplit::ParseCommandLine(arguments.count(), arguments.pointers.data(), syntax, &options, &values, &status);
  std::fflush(stdout);
  std::fflush(stderr);
  if (!run) return py::int_(status);
  py::dict parsed;
  parsed["iterations"] = options.iterations;
  parsed["threads"] = options.threads;
  parsed["quiet"] = options.quiet;
  parsed["depth"] = options.output == IO_PNG_U16 ? 16 : 8;
  parsed["compression"] = CompressionName(options.compression);
  parsed["lam"] = options.lambda;
  parsed["image"] = DecodedPath(options.inputPath);
  parsed["cartoon"] = DecodedPath(options.cartoonPath);
  parsed["texture"] = DecodedPath(options.texturePath);
  parsed["own"] = values;
  return std::move(parsed);
}

// 0 when an output file could be created at path (none is left behind), else the errno value the tool reports.
int OutputError(const py::handle &path) {
  const std::string bytes = ArgumentBytes(path);
  io_png_output *output = nullptr;
  const int error = io_png_output_open(bytes.c_str(), &output);
  if (error == 0) io_png_output_discard(output);
  return error;
}

int RunTool(const py::list &argv) {
  Arguments arguments(argv);
  FlushPythonStreams();
  int status = 0;
  {
    py::gil_scoped_release release;
    status = tvsplit::RunTool(arguments.count(), arguments.pointers.data());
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
  m.def("parse_command_line", &ParseToolCommandLine, py::arg("argv"), py::arg("program"), py::arg("own_options"),
        py::arg("usage_options"), py::arg("about"), py::arg("options_help"), py::arg("versions"), py::arg("check"),
        "The tool's command line with a command's own options: the exit status, or the options (a dict).");
  m.def("output_error", &OutputError, py::arg("path"),
        "0 when an output could be created at path, as the tool creates it, else the errno value.");
}
