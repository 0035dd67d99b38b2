// tools/qzxf-stretch/output_file.cpp
//
// The temporary files' names live in static slots (one for each file a batch writes at once),
// each set with signals blocked before its file is created and cleared with signals blocked right
// after the rename, so that the signal handler needs nothing but unlink on paths prepared
// beforehand.
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qzxf_cli {
namespace {

constexpr int kTempSlots = 1024;  // --threads allows as many files at once
char g_tempPaths[kTempSlots][PATH_MAX + 32];
volatile sig_atomic_t g_haveTemp[kTempSlots];
std::mutex g_slotsMutex;  // taking and giving back a slot
// Another output's cleanup (a folder of tiles), run by the handler after the files'.
void (*volatile g_cleanup)() = nullptr;
// Every signal whose default action ends the process and that comes from outside (not a fault
// of the program's own): a file-size limit (SIGXFSZ) and a CPU-time limit among them.
const int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM, SIGUSR1,
                               SIGUSR2, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL,
#ifdef SIGPWR
                               SIGPWR
#endif
};

extern "C" void OnFatalSignal(int sig) {
  for (int i = 0; i < kTempSlots; ++i) {
    if (g_haveTemp[i]) {
      unlink(g_tempPaths[i]);
    }
  }
  if (g_cleanup) {
    g_cleanup();
  }
  signal(sig, SIG_DFL);
  raise(sig);  // delivered, with the default action, once this handler returns
}

void InstallHandlers() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  for (int sig : kCleanupSignals) {
    struct sigaction old;
    // A signal ignored by whoever started us (nohup, say) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

std::string ErrnoText(int e) {
  return std::strerror(e);
}

// Makes sure `size` bytes of `fd` can be written without running out of space; the reason if
// not. The file system allocates the blocks (fallocate keeps the data); where it cannot, blocks
// the file already holds are enough.
std::string Reserve(int fd, off_t size) {
  if (size == 0) {
    return "";
  }
  const int e = posix_fallocate(fd, 0, size);
  if (e == 0) {
    return "";
  }
  struct stat st;
  if ((e == EOPNOTSUPP || e == EINVAL) && fstat(fd, &st) == 0 &&
      static_cast<std::int64_t>(st.st_blocks) * 512 >= static_cast<std::int64_t>(size)) {
    return "";
  }
  return "cannot reserve the " + std::to_string(static_cast<long long>(size)) +
         " bytes of the result before overwriting it in place: " + ErrnoText(e);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links to the name that is finally written; a link to nothing yields the name
// it points at, which is then created.
std::string FollowLinks(const std::string& path) {
  std::string at = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return at;
    }
    std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(at.c_str(), text.data(), text.size() - 1);
    if (n < 0) {
      Fail(path, "cannot read the symbolic link: " + ErrnoText(errno));
    }
    const std::string to(text.data(), static_cast<std::size_t>(n));
    at = !to.empty() && to[0] == '/' ? to : DirectoryOf(at) + "/" + to;
  }
  Fail(path, "too many levels of symbolic links");
}

}  // namespace

SignalsBlocked::SignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanupSignals) {
    sigaddset(&set, sig);
  }
  sigprocmask(SIG_BLOCK, &set, &old_);
}

SignalsBlocked::~SignalsBlocked() {
  sigprocmask(SIG_SETMASK, &old_, nullptr);
}

void SetSignalCleanup(void (*cleanup)()) {
  InstallHandlers();
  SignalsBlocked blocked;
  g_cleanup = cleanup;
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path == "-") {
    mode_ = kStdout;
    if (isatty(STDOUT_FILENO)) {
      Fail("standard output", "is a terminal; name an output file or redirect the output");
    }
    return;
  }
  if (path.empty()) {
    throw std::runtime_error("the output file name is empty");
  }
  target_ = FollowLinks(path);
  struct stat st;
  if (stat(target_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      Fail(path, ErrnoText(errno));
    }
    mode_ = kNew;
  } else if (S_ISDIR(st.st_mode)) {
    Fail(path, "is a directory");
  } else if (!S_ISREG(st.st_mode)) {
    mode_ = kInPlace;
  } else {
    if (access(target_.c_str(), W_OK) != 0) {
      Fail(path, "cannot write: " + ErrnoText(errno));
    }
    mode_ = st.st_nlink > 1 ? kCopyInto : kReplace;
    oldMode_ = st.st_mode & 07777;
    oldOwner_ = st.st_uid;
    oldGroup_ = st.st_gid;
  }
  if (mode_ != kInPlace) {
    const std::string dir = DirectoryOf(target_);
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
      Fail(path, "cannot create a file in " + dir + ": " + ErrnoText(errno));
    }
    if (target_.size() + 16 > sizeof g_tempPaths[0]) {
      Fail(path, "the name is too long");
    }
  }
}

OutputFile::~OutputFile() {
  if (!committed_) {
    Discard();
  }
}

void OutputFile::Discard() {
  if (file_ && file_ != stdout) {
    std::fclose(file_);
  }
  file_ = nullptr;
  if (haveTemp_) {
    SignalsBlocked blocked;
    unlink(g_tempPaths[slot_]);
    g_haveTemp[slot_] = 0;
    haveTemp_ = false;
  }
}

std::FILE* OutputFile::Open() {
  if (mode_ == kStdout) {
    file_ = stdout;
    return file_;
  }
  if (mode_ == kInPlace) {
    errno = 0;
    file_ = std::fopen(target_.c_str(), "wb");
    if (!file_) {
      Fail(path_, "cannot open for writing: " + ErrnoText(errno));
    }
    return file_;
  }
  InstallHandlers();
  int fd;
  {
    SignalsBlocked blocked;
    std::lock_guard<std::mutex> lock(g_slotsMutex);
    slot_ = 0;
    while (slot_ < kTempSlots && g_haveTemp[slot_]) {
      ++slot_;
    }
    if (slot_ == kTempSlots) {
      Fail(path_, "too many files being written at once");
    }
    char* name = g_tempPaths[slot_];
    std::snprintf(name, sizeof g_tempPaths[0], "%s.tmp-XXXXXX", target_.c_str());
    fd = mkstemp(name);
    if (fd < 0) {
      Fail(path_, "cannot create a temporary file: " + ErrnoText(errno));
    }
    g_haveTemp[slot_] = 1;
    haveTemp_ = true;
  }
  // mkstemp makes the file private; give it the mode a new file gets, or the replaced file's.
  mode_t mode = oldMode_;
  if (mode_ == kNew) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  } else if (mode_ == kReplace) {
    if (fchown(fd, oldOwner_, oldGroup_) != 0 && fchown(fd, static_cast<uid_t>(-1), oldGroup_)) {
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
  }
  if (mode_ != kCopyInto) {
    fchmod(fd, mode);
  }
  file_ = fdopen(fd, "wb");
  if (!file_) {
    close(fd);
    Discard();
    Fail(path_, "cannot write: " + ErrnoText(errno));
  }
  return file_;
}

void OutputFile::Commit() {
  errno = 0;
  if (std::fflush(file_) != 0) {
    Fail(path_, "cannot write: " + ErrnoText(errno));
  }
  if (mode_ == kStdout) {
    file_ = nullptr;
    committed_ = true;
    return;
  }
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) {
    Fail(path_, "cannot write: " + ErrnoText(errno));
  }
  if (mode_ == kCopyInto) {
    // Every hard link sees the new contents: copy them over the old ones, then cut the rest.
    // The whole size is reserved first, so that a full disk cannot stop the copy half way and
    // leave the old contents lost; where it cannot be reserved, the old file stays as it was.
    const int in = open(g_tempPaths[slot_], O_RDONLY);
    const int out = open(target_.c_str(), O_WRONLY);
    bool ok = in >= 0 && out >= 0;
    struct stat made;
    if (ok && fstat(in, &made) == 0) {
      const std::string why = Reserve(out, made.st_size);
      if (!why.empty()) {
        close(in);
        close(out);
        Discard();
        Fail(path_, "left as it was: " + why);
      }
    }
    off_t total = 0;
    char buffer[1 << 16];
    while (ok) {
      const ssize_t n = read(in, buffer, sizeof buffer);
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
        ok = w > 0;
        done += w > 0 ? w : 0;
      }
      total += n;
    }
    ok = ok && ftruncate(out, total) == 0;
    const int e = errno;
    if (out >= 0 && close(out) != 0) {
      ok = false;
    }
    if (in >= 0) {
      close(in);
    }
    if (!ok) {
      Fail(path_, "cannot write: " + ErrnoText(e));
    }
    Discard();
  } else if (mode_ != kInPlace) {
    SignalsBlocked blocked;
    if (rename(g_tempPaths[slot_], target_.c_str()) != 0) {
      const int e = errno;
      Fail(path_, "cannot replace the file: " + ErrnoText(e));
    }
    g_haveTemp[slot_] = 0;
    haveTemp_ = false;
  }
  committed_ = true;
}

std::int64_t OutputFile::FreeBytes() const {
  if (mode_ == kStdout || mode_ == kInPlace) {
    return -1;
  }
  const std::size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : target_.substr(0, slash);
  struct statvfs st;
  if (statvfs(folder.c_str(), &st) != 0) {
    return -1;
  }
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::string OutputFile::Describe() const {
  switch (mode_) {
    case kStdout:
      return "standard output";
    case kNew:
      return target_ + " (new)";
    case kReplace:
      return target_ + " (replaced)";
    case kCopyInto:
      return target_ + " (a file of several hard links, written in place)";
    case kInPlace:
      return target_ + " (not a regular file, written in place)";
  }
  return target_;
}

}  // namespace qzxf_cli
