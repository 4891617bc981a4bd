// The build's post-processing of a linked loader stub, on the same PE and
// image-info readers as the tools (scripts/finish-efi-stub.sh runs it):
//
//   qvstub clear-headers EFI          zero the headers behind the section
//                                     table, checking there is room for one
//                                     more section header
//   qvstub check-info EFI DATA EDATA  one image-info record, inside the
//                                     loaded data [DATA, EDATA); the headers
//                                     behind the section table clear
//
// Exit 0 when done; 1 with the fault on standard error; 2 on usage.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/info_record.h"
#include "formats/pe_headers.h"

namespace {

int fail(const std::string &message) {
  fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

bool read(const char *path, std::vector<uint8_t> *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write(const char *path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// The part of the headers behind the section table: [*begin, *end).
int header_tail(const std::vector<uint8_t> &f, uint64_t *begin, uint64_t *end) {
  pe::Headers h{};
  pe::Fault fault = pe::read_headers(f.data(), f.size(), &h);
  if (fault == pe::Fault::Dos_header_outside || fault == pe::Fault::No_mz) return fail("no DOS header");
  if (fault != pe::Fault::None) return fail("no PE signature at " + std::to_string(h.pe_off));
  if (!pe::optional_header_fits(h, f.size()) || h.opt_size < pe::opt_off_size_of_headers + 4)
    return fail("optional header outside the file");
  *begin = h.table_off + uint64_t(h.nsections) * pe::section_header_size;
  *end = pe::optional_header(f.data(), h).size_of_headers;
  if (*end > f.size()) return fail("SizeOfHeaders " + std::to_string(*end) + " past the end of the file");
  return 0;
}

int clear_headers(const char *path) {
  std::vector<uint8_t> f;
  if (!read(path, &f)) return fail(std::string("cannot read ") + path);
  uint64_t begin, end;
  if (int r = header_tail(f, &begin, &end)) return r;
  if (begin + pe::section_header_size > end)
    return fail("no room for one more section header (" + std::to_string(begin) + " + 40 > " +
                std::to_string(end) + ")");
  for (uint64_t i = begin; i < end; ++i) f[i] = 0;
  if (!write(path, f)) return fail(std::string("cannot write ") + path);
  return 0;
}

int check_info(const char *path, uint64_t data, uint64_t edata) {
  std::vector<uint8_t> f;
  if (!read(path, &f)) return fail(std::string("cannot read ") + path);
  const bimg::Info_records found = bimg::find_info_records(f.data(), f.size());
  if (found.count != 1) return fail("image-info marker found " + std::to_string(found.count) + " times");
  if (found.first < data || found.first + bimg::info_size > edata)
    return fail("image-info record at " + std::to_string(found.first) + " outside .data [" +
                std::to_string(data) + ", " + std::to_string(edata) + ")");
  uint64_t begin, end;
  if (int r = header_tail(f, &begin, &end)) return r;
  for (uint64_t i = begin; i < end; ++i)
    if (f[i]) return fail("headers not clear after the section table");
  return 0;
}

}   // namespace

int main(int argc, char **argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "clear-headers" && argc == 3) return clear_headers(argv[2]);
  if (cmd == "check-info" && argc == 5)
    return check_info(argv[2], strtoull(argv[3], nullptr, 0), strtoull(argv[4], nullptr, 0));
  fprintf(stderr, "usage: qvstub clear-headers EFI | qvstub check-info EFI DATA EDATA\n");
  return 2;
}
