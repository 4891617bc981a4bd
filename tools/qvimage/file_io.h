// Whole-file reads, streamed reads, mapped files and all-or-nothing writes.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvimage {

// Cannot write the output (exit_output).
struct Output_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// While one lives, the calling thread takes none of the signals from
// outside that end the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1
// ...); threads started meanwhile inherit that.
class Stop_signals_blocked {
public:
  Stop_signals_blocked();
  ~Stop_signals_blocked();
  Stop_signals_blocked(const Stop_signals_blocked &) = delete;
  Stop_signals_blocked &operator=(const Stop_signals_blocked &) = delete;

private:
  sigset_t old_;
};

// Writes all size bytes to fd (again after EINTR and short writes): 0, or
// the error number of the write that failed.
int write_fully(int fd, const void *data, size_t size);

// The file's bytes; bimg::Input_error naming the path and the reason.
std::vector<uint8_t> read_file(const std::string &path);

class Mapped_file;

// A regular file opened for streaming: its size is taken when it is
// opened, and the caller checks at the end that it still has that size.
class Input_file {
public:
  explicit Input_file(const std::string &path);   // bimg::Input_error as read_file
  ~Input_file();
  Input_file(Input_file &&o) noexcept;
  Input_file(const Input_file &) = delete;
  Input_file &operator=(const Input_file &) = delete;
  Input_file &operator=(Input_file &&) = delete;

  uint64_t size() const { return size_; }
  const std::string &path() const { return path_; }
  // Its first size() bytes, mapped.
  Mapped_file map() const;
  // bimg::Input_error if the file's size is not size() any more.
  void check_unchanged() const;

private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A whole file mapped read-only, for reading at random without a copy.
// A file that shrinks while it is mapped ends the program with a message
// (exit_input) instead of a bare bus error.
class Mapped_file {
public:
  Mapped_file() = default;
  explicit Mapped_file(const std::string &path);   // bimg::Input_error as read_file
  Mapped_file(int fd, uint64_t size, const std::string &path);   // fd stays open
  ~Mapped_file();
  Mapped_file(Mapped_file &&o) noexcept;
  Mapped_file &operator=(Mapped_file &&o) noexcept;
  Mapped_file(const Mapped_file &) = delete;
  Mapped_file &operator=(const Mapped_file &) = delete;

  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

private:
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  void *map_ = nullptr;
};

// An output written into a temporary file in path's directory that takes
// path's name at commit(), replacing what was there (with that file's
// permission bits); destroyed before that, it leaves nothing behind.
// The temporary file is unnamed (O_TMPFILE) where the file system allows
// it, so that not even SIGKILL leaves it behind; otherwise it is named,
// and every signal whose default action ends the program removes it
// first. A write past the file size limit (ulimit -f) fails as any other.
// Throws Output_error.
class Atomic_output {
public:
  explicit Atomic_output(const std::string &path);
  ~Atomic_output();
  Atomic_output(const Atomic_output &) = delete;
  Atomic_output &operator=(const Atomic_output &) = delete;

  void write(const uint8_t *data, size_t size);
  void write_zeros(uint64_t count);
  void write_at(uint64_t offset, const uint8_t *data, size_t size);   // over what was written
  // As write_at, from any number of threads at once: the error number of
  // a failed write (0: written), nothing else changes; the caller then
  // calls fail_with once, from one thread.
  int write_at_from_thread(uint64_t offset, const uint8_t *data, size_t size);
  [[noreturn]] void fail_with(int err) { fail(err); }
  // Sends what was written there on its way to the disk without waiting
  // (from any thread), so that commit's sync finds little left to do.
  void start_writeback(uint64_t offset, uint64_t size);
  void commit();   // synced to the disk, then renamed over path

private:
  [[noreturn]] void fail(int err);
  void name_unnamed();
  std::string path_;
  std::vector<char> temp_;   // the named file's name (and the pattern of the unnamed one's)
  int fd_ = -1;
  bool unnamed_ = false;
};

// Writes to a temporary file beside path and renames it over path at the
// end, so a failure leaves no partial output. Throws Output_error.
void write_file_atomic(const std::string &path, const uint8_t *data, size_t size);
inline void write_file_atomic(const std::string &path, const std::vector<uint8_t> &data) {
  write_file_atomic(path, data.data(), data.size());
}

} // namespace qvimage
