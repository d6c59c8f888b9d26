// A file in memory that io_png can open by path, shared by the fuzz targets.
#ifndef TVSPLIT_FUZZ_FILE_H
#define TVSPLIT_FUZZ_FILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// io_png only takes paths: a memfd reached through /proc keeps every run off the disk.
class FuzzFile {
 public:
  FuzzFile() : fd_(memfd_create("io_png_fuzz", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
  }

  const char *path() const { return path_.c_str(); }

  // Makes the file hold exactly these bytes.
  void Fill(const uint8_t *data, size_t size) const {
    if (ftruncate(fd_, 0) != 0 || (size > 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
      std::perror("filling the fuzz file");
      std::abort();
    }
  }

 private:
  int fd_;
  std::string path_;
};

// A broken property ends the run as a crash, so that the fuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif  // TVSPLIT_FUZZ_FILE_H
