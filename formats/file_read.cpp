#include "formats/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "formats/format_error.h"

namespace bimg {

int open_input(const std::string &path, const Read_rules &rules, uint64_t *size) {
  // Non-blocking, so that a FIFO is refused instead of waited on (reads
  // of a regular file ignore the flag).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (rules.regular_only ? O_NONBLOCK : 0));
  if (fd < 0)
    throw Input_error(rules.message(Read_step::Open, path, std::strerror(errno)));
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (rules.regular_only && S_ISDIR(st.st_mode))
    why = "is a directory";
  else if (rules.regular_only && !S_ISREG(st.st_mode))
    why = "is not a regular file";   // errno says nothing here
  if (!why.empty()) {
    ::close(fd);
    throw Input_error(rules.message(Read_step::Check, path, why));
  }
  *size = uint64_t(st.st_size);
  return fd;
}

std::vector<uint8_t> read_file(const std::string &path, const Read_rules &rules) {
  uint64_t size = 0;
  int fd = open_input(path, rules, &size);
  // Read straight into a buffer of the file's size: growing it 64 KiB at a
  // time copied a large module over and over.
  std::vector<uint8_t> data(static_cast<size_t>(size));
  size_t done = 0;
  for (;;) {
    if (done == data.size())
      data.resize(done + 65536);   // the file grew since fstat (or is no regular file)
    ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      int e = errno;
      ::close(fd);
      throw Input_error(rules.message(Read_step::Read, path, std::strerror(e)));
    }
    if (n == 0)
      break;
    done += size_t(n);
  }
  data.resize(done);
  ::close(fd);
  return data;
}

} // namespace bimg
