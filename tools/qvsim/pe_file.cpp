#include "tools/qvsim/pe_file.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


#include "formats/boot_image.h"
#include "formats/le.h"

namespace qvsim {

namespace {

// Offsets of the PE32+ headers that matter to a loader.
constexpr unsigned dos_off_lfanew = 0x3c;
constexpr unsigned coff_size = 20;
constexpr unsigned coff_off_machine = 0, coff_off_nsections = 2, coff_off_opt_size = 16;
constexpr uint16_t machine_arm64 = 0xaa64;
constexpr uint16_t opt_magic_pe32plus = 0x20b;
constexpr unsigned opt_off_entry = 16, opt_off_size_of_image = 56, opt_off_size_of_headers = 60;
constexpr unsigned opt_min_size = 64;
constexpr unsigned sec_size = 40;
constexpr unsigned sec_off_vsize = 8, sec_off_rva = 12, sec_off_raw_size = 16,
                   sec_off_raw_ptr = 20, sec_off_flags = 36;

bool fits(const std::vector<uint8_t> &f, uint64_t off, uint64_t len) {
  return off <= f.size() && len <= f.size() - off;
}

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

} // namespace

const Pe_section *Pe_file::section_at(uint32_t rva) const {
  for (const Pe_section &s : sections) {
    uint32_t len = s.virtual_size ? s.virtual_size : s.raw_size;
    if (rva >= s.virtual_address && rva - s.virtual_address < len) return &s;
  }
  return nullptr;
}

std::optional<Pe_file> parse_pe(const std::vector<uint8_t> &f, std::string *error) {
  auto fail = [&](const std::string &what) -> std::optional<Pe_file> {
    *error = what;
    return std::nullopt;
  };
  if (!fits(f, 0, 0x40) || f[0] != 'M' || f[1] != 'Z') return fail("not a PE file: no \"MZ\" DOS header at offset 0");
  uint32_t pe = fmt::rd32(&f[dos_off_lfanew]);
  if (!fits(f, pe, 4 + coff_size) || memcmp(&f[pe], "PE\0\0", 4) != 0)
    return fail("not a PE file: no \"PE\" signature at offset " + hex(pe) + " (DOS header field 0x3c)");
  const uint8_t *coff = &f[pe + 4];
  if (fmt::rd16(coff + coff_off_machine) != machine_arm64)
    return fail("PE machine " + hex(fmt::rd16(coff + coff_off_machine)) + " at offset " + hex(pe + 4) +
                " is not AArch64 (0xaa64)");
  unsigned nsec = fmt::rd16(coff + coff_off_nsections);
  unsigned opt_size = fmt::rd16(coff + coff_off_opt_size);
  uint64_t opt = pe + 4 + coff_size;
  if (opt_size < opt_min_size || !fits(f, opt, opt_size))
    return fail("PE optional header at offset " + hex(opt) + " is truncated");
  if (fmt::rd16(&f[opt]) != opt_magic_pe32plus)
    return fail("PE optional header magic " + hex(fmt::rd16(&f[opt])) + " at offset " + hex(opt) +
                " is not PE32+ (0x20b)");
  Pe_file out;
  out.entry_rva = fmt::rd32(&f[opt + opt_off_entry]);
  out.size_of_image = fmt::rd32(&f[opt + opt_off_size_of_image]);
  out.size_of_headers = fmt::rd32(&f[opt + opt_off_size_of_headers]);
  if (out.size_of_headers > out.size_of_image || !fits(f, 0, out.size_of_headers))
    return fail("PE SizeOfHeaders " + hex(out.size_of_headers) + " exceeds the image or the file");
  uint64_t table = opt + opt_size;
  if (!fits(f, table, uint64_t(nsec) * sec_size))
    return fail("PE section table at offset " + hex(table) + " (" + std::to_string(nsec) +
                " sections) runs past the end of the file");
  if (nsec == 0) return fail("PE file has no sections");
  for (unsigned i = 0; i < nsec; ++i) {
    const uint8_t *s = &f[table + i * sec_size];
    Pe_section sec;
    sec.name.assign(reinterpret_cast<const char *>(s), strnlen(reinterpret_cast<const char *>(s), 8));
    sec.virtual_size = fmt::rd32(s + sec_off_vsize);
    sec.virtual_address = fmt::rd32(s + sec_off_rva);
    sec.raw_size = fmt::rd32(s + sec_off_raw_size);
    sec.raw_offset = fmt::rd32(s + sec_off_raw_ptr);
    sec.characteristics = fmt::rd32(s + sec_off_flags);
    uint64_t len = sec.virtual_size ? sec.virtual_size : sec.raw_size;
    std::string where = "PE section " + std::to_string(i) + " \"" + sec.name + "\"";
    if (uint64_t(sec.virtual_address) + len > out.size_of_image)
      return fail(where + " [RVA " + hex(sec.virtual_address) + ", size " + hex(len) +
                  "] lies outside SizeOfImage " + hex(out.size_of_image));
    if (sec.raw_size && !fits(f, sec.raw_offset, sec.raw_size))
      return fail(where + ": raw data at file offset " + hex(sec.raw_offset) + ", size " +
                  hex(sec.raw_size) + " runs past the end of the file");
    out.sections.push_back(sec);
  }
  return out;
}

std::vector<uint8_t> load_pe(const Pe_file &pe, const std::vector<uint8_t> &file) {
  std::vector<uint8_t> img(pe.size_of_image, 0);
  memcpy(img.data(), file.data(), pe.size_of_headers);
  for (const Pe_section &s : pe.sections) {
    uint32_t len = s.virtual_size ? s.virtual_size : s.raw_size;
    uint32_t n = s.raw_size < len ? s.raw_size : len;
    if (n) memcpy(&img[s.virtual_address], &file[s.raw_offset], n);
  }
  return img;
}

long find_info_record(const std::vector<uint8_t> &b) {
  long found = -1;
  const size_t m = bimg::info_marker_size;   // the marker and its NUL
  for (size_t i = 0; i + bimg::info_size <= b.size(); ++i) {
    if (b[i] == '<' && memcmp(&b[i], bimg::info_marker, m) == 0) {
      if (found >= 0) return -2;
      found = long(i);
    }
  }
  return found;
}

namespace {

// Walks the block at off; calls fn(key, value) per entry until it answers
// true. Returns the offset of the terminating byte, or nothing.
template <typename Fn>
std::optional<uint64_t> walk_attributes(const std::vector<uint8_t> &b, uint64_t off, Fn fn) {
  if (!fits(b, off, 4) || memcmp(&b[off], bimg::attr_magic, 4) != 0) return off;
  uint64_t p = off + 4;
  for (;;) {
    if (!fits(b, p, 1)) return std::nullopt;
    uint8_t d = b[p];
    if (!(d & bimg::attr_entry_follows)) return p;
    unsigned kw = bimg::attr_len_width(d), vw = bimg::attr_len_width(d >> 2);
    if (!fits(b, p + 1, kw + vw)) return std::nullopt;
    auto rdn = [&](uint64_t at, unsigned w) {
      uint64_t v = 0;
      for (unsigned i = 0; i < w; ++i) v |= uint64_t(b[at + i]) << (8 * i);
      return v;
    };
    uint64_t klen = rdn(p + 1, kw), vlen = rdn(p + 1 + kw, vw);
    uint64_t k = p + 1 + kw + vw;
    if (!fits(b, k, klen) || !fits(b, k + klen, vlen)) return std::nullopt;
    std::string key(reinterpret_cast<const char *>(&b[k]), klen);
    std::string val(reinterpret_cast<const char *>(&b[k + klen]), vlen);
    if (fn(key, val)) return p;
    p = k + klen + vlen;
  }
}

} // namespace

std::optional<std::string> attribute(const std::vector<uint8_t> &b, uint64_t off, const std::string &key) {
  std::optional<std::string> out;
  walk_attributes(b, off, [&](const std::string &k, const std::string &v) {
    if (k != key) return false;
    out = v;
    return true;
  });
  return out;
}

std::optional<uint64_t> attribute_block_end(const std::vector<uint8_t> &b, uint64_t off) {
  if (!fits(b, off, 4) || memcmp(&b[off], bimg::attr_magic, 4) != 0) return off;
  auto end = walk_attributes(b, off, [](const std::string &, const std::string &) { return false; });
  if (!end) return std::nullopt;
  return (*end + 1 + 7) & ~uint64_t(7);
}

std::optional<std::string> image_platform(const std::vector<uint8_t> &file, bool payload) {
  if (payload) return attribute(file, 0, "qvi:PT");
  std::string err;
  auto pe = parse_pe(file, &err);
  if (!pe) return std::nullopt;
  std::vector<uint8_t> img = load_pe(*pe, file);
  long rec = find_info_record(img);
  if (rec < 0) return std::nullopt;
  // The image attribute block: its own field, else the payload start.
  uint64_t at = fmt::rd64(&img[rec + bimg::info_off_attrs]);
  if (!at) at = fmt::rd64(&img[rec + bimg::info_off_payload]);
  return attribute(img, at, "qvi:PT");
}

bool read_file(const std::string &path, std::vector<uint8_t> *out, std::string *error) {
  // Non-blocking, so that a FIFO is refused instead of waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  const char *why = nullptr;
  if (fstat(fd, &st) != 0) why = strerror(errno);
  else if (S_ISDIR(st.st_mode)) why = "is a directory";
  else if (!S_ISREG(st.st_mode)) why = "is not a regular file";
  if (why) {
    ::close(fd);
    *error = "cannot open '" + path + "': " + why;
    return false;
  }
  out->assign(size_t(st.st_size), 0);
  size_t done = 0;
  for (;;) {
    if (done == out->size()) out->resize(done + 65536);   // grew since fstat
    ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read '" + path + "': " + strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  out->resize(done);
  ::close(fd);
  return true;
}

} // namespace qvsim
