// The tvsplit tool's run: its command line read, the image split, the outputs written, every message printed.
#ifndef TVSPLIT_TOOL_H
#define TVSPLIT_TOOL_H

namespace tvsplit {

// Runs the tool on argv[0..argc) (argv[0] the program's name) and returns its exit status. It acts for the
// whole process: it ignores SIGPIPE and SIGXFSZ, installs the SIGINT, SIGTERM and SIGHUP handlers that remove
// its temporary files and end the process, and reads the options with getopt_long's global state, from the
// first argument. Call it once, from the process's main thread, in a process that is the tool.
int RunTool(int argc, char **argv);

}  // namespace tvsplit

#endif  // TVSPLIT_TOOL_H
