#include "file_io.h"

#include "exit_codes.h"

#include "formats/file_read.h"
#include "formats/format_error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qvimage {

namespace {

std::string read_message(bimg::Read_step, const std::string &path, const std::string &why) {
  return "cannot read '" + path + "': " + why;
}

const bimg::Read_rules read_rules = {read_message, true};

// Opens path for reading as a regular file; its size in *size.
int open_regular(const std::string &path, uint64_t *size) { return bimg::open_input(path, read_rules, size); }

// The temporary output being written, removed if a mapped input shrinks
// under us (the bus error handler cannot unwind to Atomic_output) or the
// build is interrupted.
char pending_temp[4096];

void on_bus_error(int) {
  static const char msg[] = "qvimage: error: an input file shrank while it was being read\n";
  if (pending_temp[0])
    ::unlink(pending_temp);
  ssize_t n = ::write(2, msg, sizeof msg - 1);
  (void)n;
  _exit(exit_input);
}

// The signals that stop a build: the temporary output goes, then the
// signal ends the program as it would have.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void on_stop_signal(int sig) {
  if (pending_temp[0])
    ::unlink(pending_temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Installs handler for sigs (once); with Ignored::Keep a signal
// ignored by whoever started us stays ignored.
enum class Ignored { Replace, Keep };
template <class Signals>
void catch_signals(void (*handler)(int), const Signals &sigs, Ignored ignored) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : sigs) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == handler)
      continue;
    if (ignored == Ignored::Keep && old.sa_handler == SIG_IGN)
      continue;
    sigaction(sig, &sa, nullptr);
  }
}

void catch_bus_errors() {
  static constexpr int bus_error[] = {SIGBUS};
  catch_signals(on_bus_error, bus_error, Ignored::Replace);
}

void catch_stop_signals() { catch_signals(on_stop_signal, stop_signals, Ignored::Keep); }

// The output must be a file that can be replaced: a device, FIFO or socket
// would be swapped for a regular file, a directory cannot be.
void check_output_path(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return;   // a new file (or a path rename will refuse)
  if (S_ISDIR(st.st_mode))
    throw Output_error("cannot write '" + path + "': is a directory");
  if (!S_ISREG(st.st_mode))
    throw Output_error("cannot write '" + path +
                       "': is not a regular file (a device, FIFO or socket is not replaced by an image)");
}

} // namespace

Stop_signals_blocked::Stop_signals_blocked() {
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : stop_signals)
    sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, &old_);
}

Stop_signals_blocked::~Stop_signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

std::vector<uint8_t> read_file(const std::string &path) { return bimg::read_file(path, read_rules); }

int write_fully(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    done += size_t(n);
  }
  return 0;
}

Input_file::Input_file(const std::string &path) : path_(path) {
  fd_ = open_regular(path, &size_);
}

Input_file::~Input_file() {
  if (fd_ >= 0)
    ::close(fd_);
}

Input_file::Input_file(Input_file &&o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), size_(o.size_) {
  o.fd_ = -1;
}

Mapped_file Input_file::map() const { return Mapped_file(fd_, size_, path_); }

void Input_file::check_unchanged() const {
  struct stat st;
  if (fstat(fd_, &st) != 0 || uint64_t(st.st_size) != size_)
    throw bimg::Input_error("cannot read '" + path_ + "': it changed size while being read (was " +
                            std::to_string(size_) + " bytes)");
}

Mapped_file::Mapped_file(const std::string &path) {
  uint64_t size = 0;
  int fd = open_regular(path, &size);
  try {
    *this = Mapped_file(fd, size, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);   // the mapping stays
}

Mapped_file::Mapped_file(int fd, uint64_t size, const std::string &path) {
  if (size > SIZE_MAX)
    throw bimg::Input_error("cannot read '" + path + "': too large");
  size_ = size_t(size);
  if (size_ == 0) {   // nothing to map; data() is not dereferenced
    static const uint8_t none = 0;
    data_ = &none;
    return;
  }
  catch_bus_errors();
  void *m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED)
    throw bimg::Input_error("cannot read '" + path + "': " + std::strerror(errno));
  madvise(m, size_, MADV_SEQUENTIAL);
  map_ = m;
  data_ = static_cast<const uint8_t *>(m);
}

Mapped_file::~Mapped_file() {
  if (map_)
    ::munmap(map_, size_);
}

Mapped_file::Mapped_file(Mapped_file &&o) noexcept : data_(o.data_), size_(o.size_), map_(o.map_) {
  o.map_ = nullptr;
  o.data_ = nullptr;
  o.size_ = 0;
}

Mapped_file &Mapped_file::operator=(Mapped_file &&o) noexcept {
  if (this != &o) {
    if (map_)
      ::munmap(map_, size_);
    data_ = o.data_;
    size_ = o.size_;
    map_ = o.map_;
    o.map_ = nullptr;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

Atomic_output::Atomic_output(const std::string &path) : path_(path) {
  check_output_path(path);
  catch_stop_signals();
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string tmpl = dir + "/." + p.filename().string() + ".tmp.XXXXXX";
  temp_.assign(tmpl.begin(), tmpl.end());
  temp_.push_back(0);
  // The file and its name for the signal handlers come into being together.
  int err;
  {
    Stop_signals_blocked hold;
    fd_ = mkstemp(temp_.data());
    err = errno;
    if (fd_ >= 0 && temp_.size() <= sizeof pending_temp)
      std::memcpy(pending_temp, temp_.data(), temp_.size());
  }
  if (fd_ < 0)
    throw Output_error("cannot write '" + path + "': " + std::strerror(err));
  mode_t um = umask(0);
  umask(um);
  if (fchmod(fd_, 0666 & ~um) != 0)
    fail(errno);
}

Atomic_output::~Atomic_output() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(temp_.data());
  }
  pending_temp[0] = 0;
}

void Atomic_output::fail(int err) {
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.data());
  pending_temp[0] = 0;
  throw Output_error("cannot write '" + path_ + "': " + std::strerror(err));
}

void Atomic_output::write(const uint8_t *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail(errno);
    }
    done += size_t(n);
  }
}

void Atomic_output::write_zeros(uint64_t count) {
  static const uint8_t zeros[4096] = {};
  while (count) {
    const size_t n = size_t(std::min<uint64_t>(count, sizeof zeros));
    write(zeros, n);
    count -= n;
  }
}

int Atomic_output::write_at_from_thread(uint64_t offset, const uint8_t *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, data + done, size - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

void Atomic_output::start_writeback(uint64_t offset, uint64_t size) {
  // Only a start: whether the bytes reached the disk is commit's fsync to say.
  ::sync_file_range(fd_, off_t(offset), off_t(size), SYNC_FILE_RANGE_WRITE);
}

void Atomic_output::write_at(uint64_t offset, const uint8_t *data, size_t size) {
  if (int err = write_at_from_thread(offset, data, size))
    fail(err);
}

void Atomic_output::commit() {
  // On the disk before it takes the final name: after a power cut the
  // output is either the old file or the whole new one.
  if (::fsync(fd_) != 0)
    fail(errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp_.data());
    pending_temp[0] = 0;
    throw Output_error("cannot write '" + path_ + "': " + std::strerror(e));
  }
  if (::rename(temp_.data(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(temp_.data());
    pending_temp[0] = 0;
    throw Output_error("cannot write '" + path_ + "': " + std::strerror(e));
  }
  pending_temp[0] = 0;
}

void write_file_atomic(const std::string &path, const uint8_t *data, size_t size) {
  Atomic_output out(path);
  out.write(data, size);
  out.commit();
}

} // namespace qvimage
