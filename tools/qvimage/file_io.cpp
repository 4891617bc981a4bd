#include "file_io.h"

#include "exit_codes.h"

#include "formats/file_read.h"
#include "formats/format_error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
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

// A named temporary output being written, removed if a mapped input
// shrinks under us (the bus error handler cannot unwind to Atomic_output)
// or a signal ends the program. An unnamed one (O_TMPFILE) needs none of
// this: it goes with the program, whatever ends it.
char pending_temp[4096];

void on_bus_error(int) {
  static const char msg[] = "qvimage: error: an input file shrank while it was being read\n";
  if (pending_temp[0])
    ::unlink(pending_temp);
  ssize_t n = ::write(2, msg, sizeof msg - 1);
  (void)n;
  _exit(exit_input);
}

// The signals whose default action ends the program: those sent from
// outside (the terminal, kill, timers, a closed pipe, CPU limits, the
// real-time ones), and those a fault raises in the program itself. SIGBUS
// has its handler above, SIGXFSZ its own below.
std::vector<int> outside_signals() {
  std::vector<int> s = {SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                        SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
#ifdef SIGSTKFLT
  s.push_back(SIGSTKFLT);
#endif
  for (int r = SIGRTMIN; r <= SIGRTMAX; ++r)
    s.push_back(r);
  return s;
}
constexpr int fault_signals[] = {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGSEGV, SIGSYS};

// The named temporary output goes, then the signal ends the program as it
// would have.
void on_ending_signal(int sig) {
  if (pending_temp[0])
    ::unlink(pending_temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// A write past the file size limit (ulimit -f) raises SIGXFSZ in the
// writer, which would end the program without a word: taken here, the
// write fails with EFBIG and the output's clean-up and message follow. A
// SIGXFSZ someone else sends ends the program as ever.
void on_file_size_limit(int sig, siginfo_t *info, void *) {
  if (info && info->si_code == SI_USER && info->si_pid == getpid())
    return;
  on_ending_signal(sig);
}

// Installs the handler for each of sigs (once). Over::defaults: only
// where the disposition is the default, so that a signal ignored by
// whoever started us stays ignored and a handler of someone else's (a
// sanitizer's, a fuzzer's) stays in place; Over::any: in any case.
enum class Over { defaults, any };
template <class Signals>
void catch_signals(const struct sigaction &sa, const Signals &sigs, Over over = Over::defaults) {
  for (int sig : sigs) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == sa.sa_handler)
      continue;
    if (over == Over::any || (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL))
      sigaction(sig, &sa, nullptr);
  }
}

void catch_bus_errors() {
  static constexpr int bus_error[] = {SIGBUS};
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_bus_error;
  sigemptyset(&sa.sa_mask);
  catch_signals(sa, bus_error, Over::any);
}

void catch_ending_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  catch_signals(sa, outside_signals());
  catch_signals(sa, fault_signals);
}

void catch_file_size_limit() {
  static constexpr int xfsz[] = {SIGXFSZ};
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_file_size_limit;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  catch_signals(sa, xfsz);
}

// Every signal that can be held back, for the moment between an output's
// name and its rename.
struct All_signals_held {
  sigset_t old;
  All_signals_held() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
  }
  ~All_signals_held() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

// Puts a name where the signal handlers look, whole or not at all (they
// may run in any thread at any moment): its first byte goes last.
void set_pending(const std::vector<char> &name) {
  if (name.size() > sizeof pending_temp) return;
  std::memcpy(pending_temp + 1, name.data() + 1, name.size() - 1);
  std::atomic_thread_fence(std::memory_order_release);
  pending_temp[0] = name[0];
}

// Creates the file named by the template (its XXXXXX filled in), known
// to the handlers before it exists: no moment in which a signal could end
// the program with the file there and its name unknown. The descriptor,
// or -1 with errno set.
int create_named(std::vector<char> &name) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const size_t x = name.size() - 7;   // the template ends in XXXXXX and its NUL
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != sizeof r)
      return -1;
    for (size_t i = 0; i < 6; ++i)
      name[x + i] = digits[r[i] % (sizeof digits - 1)];
    set_pending(name);
    int fd = ::open(name.data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0)
        pending_temp[0] = 0;
      return fd;
    }
    pending_temp[0] = 0;   // someone else's file of that name
  }
  errno = EEXIST;
  return -1;
}

// The permission bits the output gets: an existing file's (replacing it
// keeps them), else those of a new file under the umask.
mode_t output_mode(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return st.st_mode & 0777;
  mode_t um = umask(0);
  umask(um);
  return 0666 & ~um;
}

// Whether to write unnamed: the file system must take O_TMPFILE (tried
// when the output is opened) and /proc must be there to give the file its
// name. QVIMAGE_NO_TMPFILE (any value) takes the named way, as on a file
// system without O_TMPFILE.
bool try_unnamed() {
  const char *no = std::getenv("QVIMAGE_NO_TMPFILE");
  return !(no && *no) && ::access("/proc/self/fd", X_OK) == 0;
}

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
  for (int sig : outside_signals())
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
  catch_file_size_limit();
  const mode_t mode = output_mode(path);
  std::filesystem::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string tmpl = dir + "/." + p.filename().string() + ".tmp.XXXXXX";
  temp_.assign(tmpl.begin(), tmpl.end());
  temp_.push_back(0);
  // Unnamed where the file system allows it: nothing is left behind
  // whatever ends the program, even SIGKILL.
  int err = 0;
  if (try_unnamed()) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    err = errno;
    if (fd_ < 0 && err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
      throw Output_error("cannot write '" + path + "': " + std::strerror(err));
  }
  if (fd_ >= 0) {
    unnamed_ = true;
  } else {
    // A named file beside the output, and every signal that would end the
    // program removes it first.
    catch_ending_signals();
    fd_ = create_named(temp_);
    err = errno;
  }
  if (fd_ < 0)
    throw Output_error("cannot write '" + path + "': " + std::strerror(err));
  if (fchmod(fd_, mode) != 0)
    fail(errno);
}

Atomic_output::~Atomic_output() {
  if (fd_ >= 0) {
    ::close(fd_);
    if (!unnamed_)
      ::unlink(temp_.data());
  }
  if (!unnamed_)
    pending_temp[0] = 0;
}

void Atomic_output::fail(int err) {
  ::close(fd_);
  fd_ = -1;
  if (!unnamed_) {
    ::unlink(temp_.data());
    pending_temp[0] = 0;
  }
  throw Output_error("cannot write '" + path_ + "': " + std::strerror(err));
}

void Atomic_output::write(const uint8_t *data, size_t size) {
  if (int err = write_fully(fd_, data, size))
    fail(err);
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
  if (unnamed_) {
    name_unnamed();
    return;
  }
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

// The unnamed file takes the output's name: a new output at once; over an
// existing one through a temporary name and a rename, with every signal
// held back between the two so that nothing can end the program there.
void Atomic_output::name_unnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  int err = 0;
  {
    All_signals_held hold;
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      err = errno;
      for (unsigned i = 0; err == EEXIST && i < 100; ++i) {
        // A name of our own beside the output: the template with a number.
        const std::string name =
            std::string(temp_.data(), temp_.size() - 7) + std::to_string(getpid()) + "." + std::to_string(i);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
          err = errno;
          continue;
        }
        err = ::rename(name.c_str(), path_.c_str()) == 0 ? 0 : errno;
        if (err)
          ::unlink(name.c_str());
        break;
      }
    }
  }
  if (err)
    fail(err);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0)
    throw Output_error("cannot write '" + path_ + "': " + std::strerror(errno));
}

void write_file_atomic(const std::string &path, const uint8_t *data, size_t size) {
  Atomic_output out(path);
  out.write(data, size);
  out.commit();
}

} // namespace qvimage
