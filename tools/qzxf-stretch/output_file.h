// tools/qzxf-stretch/output_file.h
//
// Where qzxf-stretch writes its result, so that a failure or an interrupt leaves no partial file
// and writing changes the file the user named and nothing else:
//
//   "-"                       standard output (refused when it is a terminal)
//   a new name, or an         a temporary file OUT.tmp-XXXXXX next to it, renamed over it once
//   existing regular file     complete; a replaced file keeps its mode, and its owner and group
//                             where permitted (else the set-id bits are dropped); a file that
//                             cannot be written to is refused, as opening it would be
//   a symbolic link           all of the above for the file it finally points to; the link stays
//   a file with several       written in place, so that every name sees the new contents: the
//   hard links                result goes to a temporary file first and is copied over the old
//                             contents only once complete
//   a FIFO, a character       opened for writing and written directly (nothing to replace)
//   device or other special
//   a directory               refused
//
// Several OutputFiles may be written at once, on several threads. The signals that end a process
// by default and come from outside (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT, SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, ...) remove the temporary file before the program
// ends with the signal. A file of several hard links is overwritten only once its whole new size
// is reserved (posix_fallocate); if it cannot be, it is left as it was and the run fails. Failures
// are std::runtime_error naming the file.

#ifndef QZXF_STRETCH_OUTPUT_FILE_H_
#define QZXF_STRETCH_OUTPUT_FILE_H_

#include <signal.h>
#include <sys/types.h>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qzxf_cli {

// Blocks the signals above for its lifetime (while the names a cleanup removes change).
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// For an output of more than one file (a folder of tiles): `cleanup`, which must be
// async-signal-safe, runs from the same signals' handler, after the temporary file's removal and
// before the program ends with the signal; null clears it. Installs the handlers.
void SetSignalCleanup(void (*cleanup)());

class OutputFile {
 public:
  // Resolves links and checks that the output can be written; creates nothing yet.
  explicit OutputFile(const std::string& path);
  // Without Commit: closes and removes what Open created (an in-place output keeps what was
  // written to it).
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The stream to write the result to.
  std::FILE* Open();
  // Flushes and closes the stream and puts the result in its place.
  void Commit();

  // The bytes free for the result where it is made (the temporary file's file system); -1 for
  // standard output, a FIFO or a device.
  std::int64_t FreeBytes() const;

  // What Open writes to, for messages: "a temporary file next to X", "X in place", ...
  std::string Describe() const;

 private:
  enum Mode { kStdout, kNew, kReplace, kCopyInto, kInPlace };
  void Discard();

  std::string path_;    // as given
  std::string target_;  // after following symbolic links
  Mode mode_ = kNew;
  mode_t oldMode_ = 0;
  uid_t oldOwner_ = 0;
  gid_t oldGroup_ = 0;
  std::FILE* file_ = nullptr;
  bool haveTemp_ = false;
  int slot_ = 0;  // of the temporary file's name, for the signal handler
  bool committed_ = false;
};

}  // namespace qzxf_cli

#endif  // QZXF_STRETCH_OUTPUT_FILE_H_
