// Tests of how io_png's writers replace files: whole or not at all, with the old file's mode, through symbolic
// links, directly on devices and FIFOs, and never leaving a temporary file behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "file_replacement.h"
#include "io_png.h"
#include "test_files.h"

namespace {

using test_files::DirectoryEntries;
using test_files::ReadFile;
using test_files::WriteFile;

std::vector<unsigned char> Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<unsigned char> v(n);
  for (unsigned char &s : v) s = static_cast<unsigned char>(gen() & 0xff);
  return v;
}

// A small RGB image and the exact bytes io_png_write_u8 gives for it.
struct Image {
  static constexpr uint32_t nx = 13, ny = 9;
  std::vector<unsigned char> samples;
  std::string png;
};

class IoPngOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_files::FreshTestDirectory("tvsplit_output");
    for (unsigned seed : {1u, 2u}) {
      Image &image = seed == 1 ? old_ : new_;
      image.samples = Noise(std::size_t{Image::nx} * Image::ny * 3, seed);
      const std::string reference = dir_ + "reference.png";
      ASSERT_EQ(io_png_write_u8(reference.c_str(), image.samples.data(), Image::nx, Image::ny, 3), 0);
      image.png = ReadFile(reference);
      std::remove(reference.c_str());
    }
    ASSERT_NE(old_.png, new_.png);
  }
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string &name) const { return dir_ + name; }
  // Writes the new image to path through the public writer.
  int WriteNew(const std::string &path) const {
    return io_png_write_u8(path.c_str(), new_.samples.data(), Image::nx, Image::ny, 3);
  }

  std::string dir_;
  Image old_, new_;
};

mode_t ModeOf(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(IoPngOutput, NewFilesGetTheModeOfAnOrdinaryCreate) {
  struct Case {
    mode_t umask, mode;
  };
  const Case cases[] = {{022, 0644}, {077, 0600}, {002, 0664}, {0, 0666}};
  const mode_t saved = umask(022);
  for (const Case &c : cases) {
    umask(c.umask);
    const std::string path = Path("new_" + std::to_string(c.umask) + ".png");
    ASSERT_EQ(WriteNew(path), 0);
    EXPECT_EQ(ModeOf(path), c.mode) << "umask " << std::oct << c.umask;
    EXPECT_EQ(ReadFile(path), new_.png);
  }
  umask(saved);
}

TEST_F(IoPngOutput, ReplacedFilesKeepTheirModeAndOwner) {
  const mode_t modes[] = {
      0600,  // private
      0755,  // executable bits are kept, odd as they are on a PNG
      0640,  // group-readable
      0444,  // read-only: only root may write it, and then it stays read-only
  };
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();  // as root, another user's file keeps its owner
  for (const mode_t mode : modes) {
    const std::string path = Path("kept_" + std::to_string(mode) + ".png");
    ASSERT_TRUE(WriteFile(path, old_.png));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    const int status = WriteNew(path);
    if (mode == 0444 && geteuid() != 0) {
      EXPECT_EQ(status, -1) << "a read-only file is not replaced";
      EXPECT_EQ(ReadFile(path), old_.png);
    } else {
      ASSERT_EQ(status, 0) << std::oct << mode;
      EXPECT_EQ(ReadFile(path), new_.png);
    }
    EXPECT_EQ(ModeOf(path), mode);
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_uid, owner);
  }
}

TEST_F(IoPngOutput, SymbolicLinksKeepPointingWhereTheyDid) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  struct Case {
    const char *why;
    std::vector<std::pair<std::string, std::string>> links;  // link name, its text
    std::string written, replaced;                           // the name written, the file that must change
    bool existed;
  };
  const Case cases[] = {
      {"a link beside its file", {{"a.png", "real_a.png"}}, "a.png", "real_a.png", true},
      {"a relative link is relative to its own directory",
       {{"sub/b.png", "../real_b.png"}},
       "sub/b.png",
       "real_b.png",
       true},
      {"an absolute link", {{"c.png", "ABSOLUTE/sub/real_c.png"}}, "c.png", "sub/real_c.png", true},
      {"a chain of links",
       {{"d1.png", "d2.png"}, {"d2.png", "sub/d3.png"}, {"sub/d3.png", "real_d.png"}},
       "d1.png",
       "sub/real_d.png",
       true},
      {"a dangling link creates the file it names", {{"e.png", "sub/new_e.png"}}, "e.png", "sub/new_e.png", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    if (c.existed) {
      ASSERT_TRUE(WriteFile(Path(c.replaced), old_.png));
    }
    for (const auto &[name, text] : c.links) {
      const std::string target = text.rfind("ABSOLUTE/", 0) == 0 ? Path(text.substr(9)) : text;
      ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
    }
    ASSERT_EQ(WriteNew(Path(c.written)), 0);
    EXPECT_EQ(ReadFile(Path(c.replaced)), new_.png);
    for (const auto &[name, text] : c.links) {
      struct stat st {};
      ASSERT_EQ(lstat(Path(name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << name << " is still a link";
      char buf[4096] = {};
      ASSERT_GT(readlink(Path(name).c_str(), buf, sizeof buf - 1), 0);
      const std::string target = text.rfind("ABSOLUTE/", 0) == 0 ? Path(text.substr(9)) : text;
      EXPECT_EQ(std::string(buf), target);
    }
  }
  // A loop of links names no file: the write fails and creates nothing.
  ASSERT_EQ(symlink("loop2.png", Path("loop1.png").c_str()), 0);
  ASSERT_EQ(symlink("loop1.png", Path("loop2.png").c_str()), 0);
  errno = 0;
  EXPECT_EQ(WriteNew(Path("loop1.png")), -1);
  EXPECT_EQ(errno, ELOOP);

  const std::vector<std::string> expected = {"a.png",     "c.png",     "d1.png",     "d2.png",     "e.png",
                                             "loop1.png", "loop2.png", "real_a.png", "real_b.png", "sub"};
  EXPECT_EQ(DirectoryEntries(dir_), expected) << "no temporary file is left";
  const std::vector<std::string> expectedSub = {"b.png", "d3.png", "new_e.png", "real_c.png", "real_d.png"};
  EXPECT_EQ(DirectoryEntries(Path("sub")), expectedSub);
}

// In a sticky, world-writable directory (as /tmp) a link is followed only when the caller or the directory's
// owner owns it, as the kernel's fs.protected_symlinks would: nobody can plant a link for another user to write
// through. Owners other than the caller can only be set up as root.
TEST_F(IoPngOutput, LinksInStickyDirectoriesOnlyFromTheirOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files to other users";
  const uid_t nobody = 65534, me = geteuid();
  struct Case {
    const char *why;
    uid_t directoryOwner, linkOwner;
    mode_t mode;
    bool followed;
  };
  const Case cases[] = {
      {"another user's link in a shared directory is refused", me, nobody, 01777, false},
      {"the caller's own link is followed", nobody, me, 01777, true},
      {"a link of the directory's owner is followed", nobody, nobody, 01777, true},
      {"a directory that is not sticky is not shared", me, nobody, 0777, true},
      {"nor one that others may not write", me, nobody, 01755, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string shared = Path("shared" + std::to_string(n)), target = Path("target" + std::to_string(n));
    ++n;
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), c.directoryOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
    const std::string link = shared + "/out.png";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
    errno = 0;
    const int status = WriteNew(link);
    if (c.followed) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(ReadFile(target), new_.png);
    } else {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(errno, EACCES);
      EXPECT_FALSE(test_files::Exists(target)) << "nothing is created where the link points";
    }
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays";
    EXPECT_EQ(DirectoryEntries(shared), std::vector<std::string>{"out.png"}) << "no temporary file is left";
  }
}

TEST_F(IoPngOutput, DevicesAndFifosAreWrittenDirectly) {
  EXPECT_EQ(WriteNew("/dev/null"), 0);
  errno = 0;
  EXPECT_EQ(WriteNew("/dev/full"), -1);
  EXPECT_EQ(errno, ENOSPC);

  const std::string fifo = Path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = ReadFile(fifo); });
  EXPECT_EQ(WriteNew(fifo), 0);
  reader.join();
  EXPECT_EQ(received, new_.png);
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is not replaced by a file";
  EXPECT_EQ(DirectoryEntries(dir_), std::vector<std::string>{"pipe"});

  // The links of /proc/self/fd name no file that could be replaced (here a memfd's "/memfd:... (deleted)"):
  // the write goes through the link to the open file itself.
  const int fd = memfd_create("io_png_output_test", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WriteNew("/proc/self/fd/" + std::to_string(fd)), 0);
  std::string inMemory(new_.png.size() + 1, '\0');
  EXPECT_EQ(pread(fd, inMemory.data(), inMemory.size(), 0), static_cast<ssize_t>(new_.png.size()));
  inMemory.resize(new_.png.size());
  EXPECT_EQ(inMemory, new_.png);
  close(fd);
  struct stat none {};
  EXPECT_NE(lstat("/memfd:io_png_output_test (deleted)", &none), 0) << "nothing is created where the link points";
}

TEST_F(IoPngOutput, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  ASSERT_TRUE(WriteFile(Path("file.png"), old_.png));
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  struct Case {
    const char *why;
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"a missing directory", Path("missing/x.png"), ENOENT},
      {"a directory", Path("dir"), EISDIR},
      {"a name that can only be a directory, which does not exist", Path("new_dir/"), ENOENT},
      {"the same inside a missing directory", Path("missing/new_dir/"), ENOENT},
      {"a directory named with its slash", Path("dir/"), EISDIR},
      {"a file named as a directory", Path("file.png/"), ENOTDIR},
      {"a file used as a directory", Path("file.png/x.png"), ENOTDIR},
      {"the empty name", "", ENOENT},
  };
  for (const Case &c : cases) {
    errno = 0;
    EXPECT_EQ(WriteNew(c.path), -1) << c.why;
    EXPECT_EQ(errno, c.error) << c.why;
  }
  // A refused call creates nothing, not even a temporary file.
  errno = 0;
  EXPECT_EQ(io_png_write_u8(Path("five.png").c_str(), new_.samples.data(), Image::nx, Image::ny, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ReadFile(Path("file.png")), old_.png);
  EXPECT_EQ(DirectoryEntries(dir_), (std::vector<std::string>{"dir", "file.png"}));
  EXPECT_EQ(DirectoryEntries(Path("dir")), std::vector<std::string>{});
}

TEST_F(IoPngOutput, PermissionsStillDecideWhatMayBeWritten) {
  // A directory where the unprivileged child may create files, holding a file it may not write; and a
  // directory where it may create nothing.
  ASSERT_EQ(mkdir(Path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("closed").c_str(), 0555), 0);
  ASSERT_TRUE(WriteFile(Path("open/read_only.png"), old_.png));
  ASSERT_EQ(chmod(Path("open/read_only.png").c_str(), 0444), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(Path("open/read_only.png").c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char *why;
    std::string path;
  };
  const Case cases[] = {
      {"a read-only file in a writable directory: renaming over it would work, but it is not ours to write",
       Path("open/read_only.png")},
      {"a new file in a read-only directory", Path("closed/new.png")},
  };
  // As root the child becomes the unprivileged user "nobody", so that file permissions apply to it.
  child_process::Options unprivileged;
  unprivileged.unprivileged = true;
  for (const Case &c : cases) {
    const child_process::Result r = child_process::RunFunction(
        [&] {
          errno = 0;
          return WriteNew(c.path) == -1 ? errno : 0;
        },
        unprivileged);
    EXPECT_EQ(r.status, EACCES) << c.why << "\n" << r.err;
  }
  EXPECT_EQ(ReadFile(Path("open/read_only.png")), old_.png);
  EXPECT_EQ(DirectoryEntries(Path("open")), std::vector<std::string>{"read_only.png"});
  EXPECT_EQ(DirectoryEntries(Path("closed")), std::vector<std::string>{});
}

TEST_F(IoPngOutput, AFileSizeLimitFailsTheWriteAndKeepsTheOldFile) {
  const std::string path = Path("limited.png");
  ASSERT_TRUE(WriteFile(path, old_.png));
  std::vector<unsigned char> big = Noise(std::size_t{200} * 200 * 3, 9u);  // about 120 KB of PNG
  child_process::Options limited;
  limited.fileSizeLimit = 4096;
  limited.ignoredSignals = {SIGXFSZ};
  const child_process::Result r = child_process::RunFunction(
      [&] {
        errno = 0;
        return io_png_write_u8(path.c_str(), big.data(), 200, 200, 3) == -1 ? errno : 0;
      },
      limited);
  EXPECT_EQ(r.status, EFBIG) << r.err;
  EXPECT_EQ(ReadFile(path), old_.png);
  EXPECT_EQ(DirectoryEntries(dir_), std::vector<std::string>{"limited.png"});
}

TEST_F(IoPngOutput, InterleavedWritersOfOnePathEachReplaceItWhole) {
  const std::string path = Path("shared.png");
  ASSERT_TRUE(WriteFile(path, old_.png));
  io_png_output *first = nullptr, *second = nullptr;
  ASSERT_EQ(io_png_output_open(path.c_str(), &first), 0);
  ASSERT_EQ(io_png_output_open(path.c_str(), &second), 0);
  ASSERT_NE(std::string(io_png_output_temporary(first)), io_png_output_temporary(second));
  EXPECT_EQ(DirectoryEntries(dir_).size(), 3u) << "two temporary files beside the target";

  // Byte by byte in turn: the worst interleaving two writers of one file could have.
  const std::string &a = old_.png, &b = new_.png;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const auto *pa = reinterpret_cast<const unsigned char *>(a.data()) + i;
    const auto *pb = reinterpret_cast<const unsigned char *>(b.data()) + i;
    if (i < a.size()) {
      ASSERT_EQ(io_png_output_append(first, pa, 1), 0);
    }
    if (i < b.size()) {
      ASSERT_EQ(io_png_output_append(second, pb, 1), 0);
    }
  }
  EXPECT_EQ(ReadFile(path), old_.png) << "nothing shows before a commit";
  ASSERT_EQ(io_png_output_commit(second), 0);
  EXPECT_EQ(ReadFile(path), new_.png);
  ASSERT_EQ(io_png_output_commit(first), 0);
  EXPECT_EQ(ReadFile(path), old_.png) << "the later commit wins, whole";

  // An abandoned write leaves the file as it was.
  io_png_output *abandoned = nullptr;
  ASSERT_EQ(io_png_output_open(path.c_str(), &abandoned), 0);
  ASSERT_EQ(io_png_output_append(abandoned, reinterpret_cast<const unsigned char *>(b.data()), b.size() / 2), 0);
  io_png_output_discard(abandoned);
  EXPECT_EQ(ReadFile(path), old_.png);
  EXPECT_EQ(DirectoryEntries(dir_), std::vector<std::string>{"shared.png"});
}

TEST_F(IoPngOutput, LongNamesStillGetATemporaryFile) {
  // 250 bytes: with a prefix and a suffix added whole, the temporary name would pass the 255-byte limit.
  const std::string name = std::string(246, 'n') + ".png";
  ASSERT_EQ(WriteNew(Path(name)), 0);
  EXPECT_EQ(ReadFile(Path(name)), new_.png);
  ASSERT_EQ(WriteNew(Path(name)), 0) << "and replacing it works the same way";
  EXPECT_EQ(DirectoryEntries(dir_), std::vector<std::string>{name});
}

}  // namespace
