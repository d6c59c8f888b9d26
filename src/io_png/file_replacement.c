/* Output files that are replaced whole or not at all: a temporary file beside the target, renamed over it. */
#define _XOPEN_SOURCE 700

#include "file_replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* The kernel's own limit on symbolic links followed in one lookup. */
enum { MAX_LINK_HOPS = 40 };
/* Room kept for the temporary name's prefix and suffix within a file name's 255 bytes. */
enum { MAX_KEPT_NAME = 200 };

struct io_png_output {
  char *target;    /* the file that is replaced, links resolved; or the direct output's path */
  char *temporary; /* null for a direct output */
  FILE *fp;        /* null until a direct output other than standard output is opened */
  int is_stdout;
  int error; /* errno value of the first failure */
};

/* A new text of the first n bytes of a followed by b. */
static char *join(const char *a, size_t n, const char *b) {
  const size_t nb = strlen(b);
  char *const s = malloc(n + nb + 1);
  if (s != NULL) {
    memcpy(s, a, n);
    memcpy(s + n, b, nb + 1);
  }
  return s;
}

/* Length of the directory part of path, up to and including its last '/'; 0 when it has none. */
static size_t directory_length(const char *path) {
  const char *const slash = strrchr(path, '/');
  return slash == NULL ? 0 : (size_t)(slash - path) + 1;
}

/* The target text of the symbolic link path, as a new text; null with errno set on failure. */
static char *read_link(const char *path) {
  for (size_t size = 256;; size *= 2) {
    char *const text = malloc(size);
    if (text == NULL) return NULL;
    const ssize_t n = readlink(path, text, size);
    if (n < 0) {
      free(text);
      return NULL;
    }
    if ((size_t)n < size) {
      text[n] = '\0';
      return text;
    }
    free(text); /* possibly cut short: try again with more room */
  }
}

/* The kernel's rule for links in sticky, world-writable directories such as /tmp (fs.protected_symlinks): a link
 * there is followed only when its owner is the caller or the directory's owner, so that nobody can plant a link
 * for another user to write through. 0 (or an errno value) when the link at path, of status st, may be
 * followed; EACCES when not. */
static int may_follow(const char *path, const struct stat *st) {
  const size_t n = directory_length(path);
  char *const directory = n == 0 ? join(".", 1, "") : join(path, n, ".");
  if (directory == NULL) return ENOMEM;
  struct stat dir;
  const int found = stat(directory, &dir);
  const int error = errno;
  free(directory);
  if (found != 0) return error;
  const int shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  if (!shared || st->st_uid == geteuid() || st->st_uid == dir.st_uid) return 0;
  return EACCES;
}

/* The file a write to path replaces: path itself, or the file its chain of symbolic links ends at, so that a
 * link keeps pointing where it did (each link followed only as the kernel would follow it). *st receives that file's
 * status and *exists whether it exists. Returns 0 with a new text in *resolved, or an errno value. */
static int resolve_links(const char *path, char **resolved, struct stat *st, int *exists) {
  char *p = join(path, strlen(path), "");
  if (p == NULL) return ENOMEM;
  for (int hops = 0;; hops++) {
    if (lstat(p, st) != 0) {
      const int error = errno;
      if (error != ENOENT) {
        free(p);
        return error;
      }
      /* A missing file is created; a missing directory shows when the temporary file is created. */
      *exists = 0;
      *resolved = p;
      return 0;
    }
    if (!S_ISLNK(st->st_mode)) {
      *exists = 1;
      *resolved = p;
      return 0;
    }
    if (hops == MAX_LINK_HOPS) {
      free(p);
      return ELOOP;
    }
    const int refused = may_follow(p, st);
    if (refused != 0) {
      free(p);
      return refused;
    }
    char *const link = read_link(p);
    if (link == NULL) {
      const int error = errno;
      free(p);
      return error;
    }
    /* A relative link is relative to the directory that holds it. */
    char *const next = link[0] == '/' ? join(link, strlen(link), "") : join(p, directory_length(p), link);
    free(link);
    free(p);
    if (next == NULL) return ENOMEM;
    p = next;
  }
}

/* 1 when opening path reaches the file that resolve_links found (st, or none when !exists). Not so for the
 * links of /proc/<pid>/fd, whose text names no file (a memfd, a deleted file): such a file is written through
 * the path itself. */
static int names_same_file(const char *path, const struct stat *st, int exists) {
  struct stat opened;
  if (stat(path, &opened) != 0) return !exists;
  return exists && opened.st_dev == st->st_dev && opened.st_ino == st->st_ino;
}

/* fd itself, or a copy above 2 when a standard stream was closed and fd took its number: standard output is
 * written while the temporary file is open, and its bytes must not land in the file. */
static int above_standard_streams(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

/* Creates a new, empty temporary file in the target's directory, "<dir>/.<name>.<pid>-<n>.tmp", with mode
 * 0666 less the umask, as an ordinary create would make it. Returns the descriptor (and the name in *name), or
 * -1 with errno set. */
static int create_temporary(const char *target, char **name) {
  static atomic_uint counter;
  const size_t dir = directory_length(target);
  const char *const base = target + dir;
  const size_t name_length = strlen(base) < MAX_KEPT_NAME ? strlen(base) : MAX_KEPT_NAME;
  const size_t size = dir + name_length + 48;
  char *const path = malloc(size);
  if (path == NULL) {
    errno = ENOMEM;
    return -1;
  }
  for (int attempt = 0; attempt < 1000; attempt++) {
    const unsigned n = atomic_fetch_add(&counter, 1u);
    snprintf(path, size, "%.*s.%.*s.%ld-%u.tmp", (int)dir, target, (int)name_length, base, (long)getpid(), n);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const int kept = above_standard_streams(fd);
      if (kept < 0) {
        const int error = errno;
        unlink(path);
        free(path);
        errno = error;
        return -1;
      }
      *name = path;
      return kept;
    }
    if (errno != EEXIST) /* a leftover of an earlier process with the same id: take the next name */
      break;
  }
  const int error = errno;
  free(path);
  errno = error;
  return -1;
}

static io_png_output *new_output(char *target) {
  io_png_output *const out = calloc(1, sizeof *out);
  if (out != NULL) out->target = target;
  return out;
}

static void release(io_png_output *out) {
  free(out->temporary);
  free(out->target);
  free(out);
}

/* A replacement of the regular file (or new file) target: a temporary file that takes over its mode. */
static int open_replacement(char *target, const struct stat *st, int exists, io_png_output **result) {
  /* The file's permissions still decide whether it may be written, although the rename would not need them. */
  if (exists && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) {
    const int error = errno;
    free(target);
    return error;
  }
  io_png_output *const out = new_output(target);
  if (out == NULL) {
    free(target);
    return ENOMEM;
  }
  const int fd = create_temporary(target, &out->temporary);
  if (fd < 0) {
    const int error = errno;
    release(out);
    return error;
  }
  int error = 0;
  if (exists) {
    /* The owner first: changing it may clear set-id bits that the mode then restores. An owner that cannot
     * be kept (another user's file in a shared directory) is no reason to fail. */
    if (st->st_uid != geteuid() || st->st_gid != getegid()) (void)!fchown(fd, st->st_uid, st->st_gid);
    if (fchmod(fd, st->st_mode & 07777) != 0) error = errno;
  }
  if (error == 0 && (out->fp = fdopen(fd, "wb")) == NULL) error = errno;
  if (error != 0) {
    if (out->fp == NULL) close(fd);
    unlink(out->temporary);
    release(out);
    return error;
  }
  *result = out;
  return 0;
}

int io_png_output_open(const char *path, io_png_output **result) {
  if (path == NULL || result == NULL) return EINVAL;
  if (strcmp(path, "-") == 0) {
    io_png_output *const out = new_output(NULL);
    if (out == NULL) return ENOMEM;
    out->is_stdout = 1;
    *result = out;
    return 0;
  }
  if (path[0] == '\0') return ENOENT;
  char *target = NULL;
  struct stat st;
  int exists;
  const int error = resolve_links(path, &target, &st, &exists);
  if (error != 0) return error;
  if (!exists && target[strlen(target) - 1] == '/') {
    free(target);
    return ENOENT; /* "name/" can only be a directory, and there is none */
  }
  if (exists && S_ISDIR(st.st_mode)) {
    free(target);
    return EISDIR;
  }
  if ((!exists || S_ISREG(st.st_mode)) && names_same_file(path, &st, exists))
    return open_replacement(target, &st, exists, result);

  /* A device, FIFO or socket, or a file that has no name to replace: written through the path as given, and
   * only its permission is checked now. */
  free(target);
  if (access(path, W_OK) != 0) return errno;
  char *const direct = join(path, strlen(path), "");
  io_png_output *const out = direct == NULL ? NULL : new_output(direct);
  if (out == NULL) {
    free(direct);
    return ENOMEM;
  }
  *result = out;
  return 0;
}

const char *io_png_output_temporary(const io_png_output *out) { return out->temporary; }

static void fail(io_png_output *out, int error) {
  if (out->error == 0) out->error = error != 0 ? error : EIO;
}

/* The stream of a direct output, opened at its first use. */
static FILE *stream(io_png_output *out) {
  if (out->is_stdout) return stdout;
  if (out->fp == NULL && (out->fp = fopen(out->target, "wb")) == NULL) fail(out, errno);
  return out->fp;
}

int io_png_output_append(void *user, const unsigned char *bytes, size_t size) {
  io_png_output *const out = user;
  /* After a failure the rest is dropped without stopping the encoder, so that an encoding that fails can only
   * have run out of memory; the commit returns the write's failure. */
  if (out->error != 0) return 0;
  FILE *const fp = stream(out);
  if (fp != NULL && fwrite(bytes, 1, size, fp) != size) fail(out, errno);
  return 0;
}

/* Makes a rename just done survive a crash; a file system that cannot sync a directory has nothing to lose. */
static void sync_directory(const char *target) {
  const size_t n = directory_length(target);
  char *const dir = n == 0 ? join(".", 1, "") : join(target, n, "");
  if (dir == NULL) return;
  const int fd = open(dir, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
  free(dir);
}

static int commit_direct(io_png_output *out) {
  FILE *const fp = stream(out); /* an output that received no byte is still created or emptied */
  if (fp != NULL) {
    /* Buffered bytes reach the output only now: a full disk shows up in the flush. */
    if (fflush(fp) != 0 || ferror(fp)) fail(out, errno);
    if (!out->is_stdout && fclose(fp) != 0) fail(out, errno);
    out->fp = NULL;
  }
  const int error = out->error;
  release(out);
  return error;
}

int io_png_output_commit(io_png_output *out) {
  if (out->temporary == NULL) return commit_direct(out);
  if (out->error == 0 && (fflush(out->fp) != 0 || fsync(fileno(out->fp)) != 0)) fail(out, errno);
  if (fclose(out->fp) != 0) fail(out, errno);
  out->fp = NULL;
  if (out->error == 0 && rename(out->temporary, out->target) != 0) fail(out, errno);
  if (out->error == 0)
    sync_directory(out->target);
  else
    unlink(out->temporary);
  const int error = out->error;
  release(out);
  return error;
}

void io_png_output_discard(io_png_output *out) {
  if (out->fp != NULL && !out->is_stdout) fclose(out->fp);
  if (out->temporary != NULL) unlink(out->temporary);
  release(out);
}
