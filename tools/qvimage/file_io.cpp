#include "file_io.h"

#include "formats/format_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace qvimage {

std::vector<uint8_t> read_file(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw bimg::Input_error("cannot read '" + path + "': " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    ::close(fd);
    throw bimg::Input_error("cannot read '" + path + "': " + (S_ISDIR(st.st_mode) ? "is a directory" : std::strerror(e)));
  }
  // Read straight into a buffer of the file's size: growing it 64 KiB at a
  // time copied a large module over and over.
  std::vector<uint8_t> data(size_t(st.st_size));
  size_t done = 0;
  for (;;) {
    if (done == data.size())
      data.resize(done + 65536);   // the file grew since fstat
    ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      int e = errno;
      ::close(fd);
      throw bimg::Input_error("cannot read '" + path + "': " + std::strerror(e));
    }
    if (n == 0)
      break;
    done += size_t(n);
  }
  data.resize(done);
  ::close(fd);
  return data;
}

void write_file_atomic(const std::string &path, const std::vector<uint8_t> &data) {
  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  std::string tmpl = dir + "/." + p.filename().string() + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0)
    throw Output_error("cannot write '" + path + "': " + std::strerror(errno));
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(name.data());
    throw Output_error("cannot write '" + path + "': " + std::strerror(e));
  };
  mode_t um = umask(0);
  umask(um);
  if (fchmod(fd, 0666 & ~um) != 0)
    fail(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      fail(errno);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0)
    fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.data());
    throw Output_error("cannot write '" + path + "': " + std::strerror(e));
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(name.data());
    throw Output_error("cannot write '" + path + "': " + std::strerror(e));
  }
}

} // namespace qvimage
