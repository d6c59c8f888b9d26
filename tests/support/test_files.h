// Small helpers shared by the test suites: files, directories, random samples.
#ifndef TVSPLIT_TEST_FILES_H
#define TVSPLIT_TEST_FILES_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace test_files {

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when every byte reached the file.
inline bool WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  out.close();
  return out.good();
}

inline bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The lowest descriptor not in use; it moves up when a call leaves a stream open.
inline int LowestFreeFd() {
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> DirectoryEntries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A new, empty directory for the running test, "<temp>/<prefix>_<pid>_<test>/" (with the slash): test runs of
// several builds at once never share their files.
inline std::string FreshTestDirectory(const std::string &prefix) {
  const std::string dir = ::testing::TempDir() + prefix + "_" + std::to_string(getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

// Removes dir and everything in it.
inline void RemoveDirectory(const std::string &dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// n random bytes, the same for a seed on every machine.
inline std::vector<unsigned char> RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> bytes(n);
  for (unsigned char &b : bytes) b = static_cast<unsigned char>(gen() & 0xff);
  return bytes;
}

}  // namespace test_files

#endif  // TVSPLIT_TEST_FILES_H
