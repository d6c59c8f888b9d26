// Child processes for the test suites: a program (the built tool) or a function run in a child, with its
// standard streams, processor, signals, user, limits and environment set up as a test needs them.
//
//   Run(argv, options)          runs a program to its end: exit status, captured output, peak memory
//   Start(argv, options)        starts it; the test may read its output pipe, signal it, then Wait()
//   RunFunction(body, options)  runs body in a forked child: its return value is the exit status
#ifndef TVSPLIT_CHILD_PROCESS_H
#define TVSPLIT_CHILD_PROCESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "test_files.h"

extern char **environ;

namespace child_process {

// By default standard input is /dev/null and standard output and error are captured.
struct Options {
  std::string stdinPath;            // empty: /dev/null
  bool stdinPipe = false;           // standard input is a pipe carrying the bytes of stdinPath
  bool closeStdin = false;          // descriptor 0 closed, as by <&-
  std::string stdoutPath;           // non-empty: standard output goes there (e.g. /dev/full), not captured
  bool stdoutPipe = false;          // a pipe of one page that the test reads (Child::WaitForOutput, ReadOutput)
  bool stdoutBrokenPipe = false;    // standard output is a pipe that nobody reads
  bool closeStdout = false;         // descriptor 1 closed, as by >&-
  bool stderrTerminal = false;      // standard error is a pseudo-terminal (Child::ReadTerminalUntil), not a file
  std::string workingDirectory;     // non-empty: the child starts there
  bool oneCpu = false;              // pin the child to one processor
  bool unprivileged = false;        // as root, become the user "nobody" so that file permissions apply
  std::vector<int> ignoredSignals;  // ignored from the start, as nohup ignores SIGHUP
  rlim_t addressLimit = 0;          // RLIMIT_AS; 0: no limit
  rlim_t fileSizeLimit = 0;         // RLIMIT_FSIZE; 0: no limit
  std::vector<std::pair<std::string, std::string>> environment;  // variables set for a program
  std::vector<std::string> unsetVariables;                       // variables removed from its environment
};

struct Result {
  int status = -1;        // exit status, or minus the signal that ended the child
  std::string out, err;   // what the child wrote to captured standard output and error
  long maxRssKb = 0;      // peak resident memory of the child
  long stdinOffset = -1;  // how far the child read standard input, when it was a file
};

namespace detail {

// An unnamed file for a captured stream: the child writes it, the test reads it back from the start.
inline int CaptureFile() {
  std::string name = ::testing::TempDir() + "child_process_XXXXXX";
  const int fd = mkstemp(name.data());
  EXPECT_GE(fd, 0) << "cannot create a capture file in " << ::testing::TempDir();
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

inline std::string ReadFrom(int fd) {
  std::string bytes;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

// The program's arguments and environment, built before fork: the child of a process with threads may only
// make system calls until it execs.
struct ExecImage {
  std::vector<std::string> args, env;
  std::vector<char *> argv, envp;  // point into args and env, null-terminated

  ExecImage(const std::vector<std::string> &command, const Options &options) : args(command) {
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool overridden = false;
      for (const auto &var : options.environment) overridden |= entry.rfind(var.first + "=", 0) == 0;
      for (const auto &name : options.unsetVariables) overridden |= entry.rfind(name + "=", 0) == 0;
      if (!overridden) env.push_back(entry);
    }
    for (const auto &[name, value] : options.environment) env.push_back(name + "=" + value);
    argv = Pointers(args);
    envp = Pointers(env);
  }
  ExecImage(const ExecImage &) = delete;
  ExecImage &operator=(const ExecImage &) = delete;

  static std::vector<char *> Pointers(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    for (std::string &s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
  }
};

}  // namespace detail

class Child;
inline Child StartChild(const Options &options, const detail::ExecImage *image, const std::function<int()> *body);

// A started child. Destroyed before Wait, it is killed and reaped, so that a failed assertion leaves no
// process behind.
class Child {
 public:
  Child() = default;
  Child(Child &&other) noexcept { *this = std::move(other); }
  Child &operator=(Child &&other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(stdinFile_, other.stdinFile_);
    std::swap(out_, other.out_);
    std::swap(outFile_, other.outFile_);
    std::swap(errFile_, other.errFile_);
    std::swap(terminal_, other.terminal_);
    std::swap(shown_, other.shown_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    CloseAll();
  }

  pid_t pid() const { return pid_; }
  void Signal(int signal) const { kill(pid_, signal); }

  // Blocks until the child has written to its standard output pipe, or closed it; true in the first case.
  bool WaitForOutput() const {
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, -1) < 0) {
    }
    return (p.revents & POLLIN) != 0;
  }

  // Everything the standard output pipe carries, read to its end.
  std::string ReadOutput() const {
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
  }

  // What the child has written to standard error so far.
  std::string ErrorsSoFar() const { return errFile_ >= 0 ? detail::ReadFrom(errFile_) : shown_; }

  // Reads the terminal that is the child's standard error until what it showed holds text (true) or the child
  // closed it (false).
  bool ReadTerminalUntil(const std::string &text) {
    char buf[4096];
    while (shown_.find(text) == std::string::npos) {
      const ssize_t n = read(terminal_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EIO: no process has the terminal open any more
      shown_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the child to end.
  Result Wait() {
    Result r;
    if (pid_ > 0) {
      int status = 0;
      rusage usage{};
      wait4(pid_, &status, 0, &usage);
      pid_ = -1;
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      r.maxRssKb = usage.ru_maxrss;
    }
    if (stdinFile_ >= 0) r.stdinOffset = static_cast<long>(lseek(stdinFile_, 0, SEEK_CUR));
    if (outFile_ >= 0) r.out = detail::ReadFrom(outFile_);
    if (terminal_ >= 0) ReadTerminalUntil(std::string(1, '\0'));  // to its end: the child never shows a NUL
    r.err = ErrorsSoFar();
    CloseAll();
    return r;
  }

 private:
  friend Child StartChild(const Options &options, const detail::ExecImage *image, const std::function<int()> *body);

  void CloseAll() {
    for (int *fd : {&stdinFile_, &out_, &outFile_, &errFile_, &terminal_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int stdinFile_ = -1;  // standard input when a file: its offset shows how far the child read
  int out_ = -1;        // read end of the standard output pipe
  int outFile_ = -1;    // captured standard output
  int errFile_ = -1;    // captured standard error
  int terminal_ = -1;   // the controlling side of the terminal that is standard error
  std::string shown_;   // what the child has shown on that terminal so far
};

// Forks a child with the options' streams and conditions; it then execs image, or returns from body.
inline Child StartChild(const Options &options, const detail::ExecImage *image, const std::function<int()> *body) {
  Child child;
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (options.stdinPipe) {
    EXPECT_EQ(pipe(inPipe), 0);
  } else {
    child.stdinFile_ = open(options.stdinPath.empty() ? "/dev/null" : options.stdinPath.c_str(), O_RDONLY);
    EXPECT_GE(child.stdinFile_, 0) << options.stdinPath;
  }
  int out = -1;
  if (options.stdoutPipe || options.stdoutBrokenPipe) {
    EXPECT_EQ(pipe(outPipe), 0);
    if (options.stdoutPipe) fcntl(outPipe[1], F_SETPIPE_SZ, 4096);
    if (options.stdoutBrokenPipe) close(outPipe[0]);  // no reader, ever
    out = outPipe[1];
  } else if (!options.stdoutPath.empty()) {
    out = open(options.stdoutPath.c_str(), O_WRONLY);
    EXPECT_GE(out, 0) << options.stdoutPath;
  } else {
    child.outFile_ = out = detail::CaptureFile();
  }
  int terminal = -1;
  if (options.stderrTerminal) {
    EXPECT_EQ(openpty(&child.terminal_, &terminal, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
  } else {
    child.errFile_ = detail::CaptureFile();
  }
  const int in = options.stdinPipe ? inPipe[0] : child.stdinFile_;

  std::fflush(nullptr);
  child.pid_ = fork();
  EXPECT_GE(child.pid_, 0) << "fork: " << std::strerror(errno);
  if (child.pid_ == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(options.stderrTerminal ? terminal : child.errFile_, 2);
    if (image != nullptr) close_range(3, ~0U, 0);  // a program starts with the standard descriptors only
    if (options.closeStdin) close(0);
    if (options.closeStdout) close(1);
    // The test's own handlers and ignored signals must not leak into the child.
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) std::signal(s, SIG_DFL);
    for (const int s : options.ignoredSignals) std::signal(s, SIG_IGN);
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    if (options.oneCpu) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(sched_getcpu(), &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    if (options.unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
    for (const auto &[resource, value] :
         {std::pair{RLIMIT_AS, options.addressLimit}, std::pair{RLIMIT_FSIZE, options.fileSizeLimit}}) {
      const rlimit limit{value, value};
      if (value != 0) setrlimit(resource, &limit);
    }
    if (image == nullptr) _exit((*body)());
    execve(image->argv[0], image->argv.data(), image->envp.data());
    _exit(127);
  }
  if (options.stdinPipe) close(inPipe[0]);
  if (terminal >= 0) close(terminal);
  if (options.stdoutPipe) child.out_ = outPipe[0];
  if (child.outFile_ < 0 && out >= 0) close(out);
  if (options.stdinPipe) {
    // Small inputs only: they fit in the pipe buffer, so this never waits for the child.
    const std::string bytes = test_files::ReadFile(options.stdinPath);
    const ssize_t written = write(inPipe[1], bytes.data(), bytes.size());
    EXPECT_EQ(written, static_cast<ssize_t>(bytes.size()));
    close(inPipe[1]);
  }
  return child;
}

// Starts the program argv[0] (a path) with the arguments that follow.
inline Child Start(const std::vector<std::string> &argv, const Options &options = {}) {
  const detail::ExecImage image(argv, options);
  return StartChild(options, &image, nullptr);
}

inline Result Run(const std::vector<std::string> &argv, const Options &options = {}) {
  return Start(argv, options).Wait();
}

#ifdef TVSPLIT_EXE
// The command line of the built tool with these arguments.
inline std::vector<std::string> Tool(const std::vector<std::string> &args) {
  std::vector<std::string> argv{TVSPLIT_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
#endif

// Runs body in a forked copy of the test; what it returns is the child's exit status.
inline Result RunFunction(const std::function<int()> &body, const Options &options = {}) {
  return StartChild(options, nullptr, &body).Wait();
}

}  // namespace child_process

#endif  // TVSPLIT_CHILD_PROCESS_H
