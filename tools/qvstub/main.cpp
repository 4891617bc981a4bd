// The build's post-processing of a linked loader stub, on the same PE and
// image-info readers as the tools (scripts/finish-efi-stub.sh runs it):
//
//   qvstub clear-headers EFI          zero the headers behind the section
//                                     table, checking there is room for one
//                                     more section header
//   qvstub check-info EFI DATA EDATA  one image-info record, inside the
//                                     loaded data [DATA, EDATA); so is the
//                                     loader's boot record where there is
//                                     one (not in the port's test
//                                     applications); the headers behind the
//                                     section table clear
//
// Exit 0 when done; 1 with the fault on standard error; 2 on usage.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "formats/boot_record.h"
#include "formats/file_read.h"
#include "formats/format_error.h"
#include "formats/info_record.h"
#include "formats/marker_search.h"
#include "formats/pe_headers.h"

namespace {

using bimg::Input_error;

std::string read_message(bimg::Read_step, const std::string &path, const std::string &) {
  return "cannot read " + path;
}

std::vector<uint8_t> read(const char *path) { return bimg::read_file(path, {read_message, false}); }

bool write(const char *path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// The part of the headers behind the section table: [*begin, *end).
void header_tail(const std::vector<uint8_t> &f, uint64_t *begin, uint64_t *end) {
  pe::Headers h{};
  pe::Fault fault = pe::read_headers(f.data(), f.size(), &h);
  if (fault == pe::Fault::Dos_header_outside || fault == pe::Fault::No_mz)
    throw Input_error("no DOS header", "DOS header", 0);
  if (fault != pe::Fault::None)
    throw Input_error("no PE signature at " + std::to_string(h.pe_off), "PE signature", h.pe_off);
  if (!pe::optional_header_fits(h, f.size()) || h.opt_size < pe::opt_off_size_of_headers + 4)
    throw Input_error("optional header outside the file", "optional header", h.opt_off);
  *begin = h.table_off + uint64_t(h.nsections) * pe::section_header_size;
  *end = pe::optional_header(f.data(), h).size_of_headers;
  if (*end > f.size())
    throw Input_error("SizeOfHeaders " + std::to_string(*end) + " past the end of the file", "SizeOfHeaders",
                      h.opt_off + pe::opt_off_size_of_headers);
}

int clear_headers(const char *path) {
  std::vector<uint8_t> f = read(path);
  uint64_t begin, end;
  header_tail(f, &begin, &end);
  if (begin + pe::section_header_size > end)
    throw Input_error("no room for one more section header (" + std::to_string(begin) + " + 40 > " +
                          std::to_string(end) + ")",
                      "section table", begin);
  for (uint64_t i = begin; i < end; ++i) f[i] = 0;
  if (!write(path, f)) {
    fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  return 0;
}

void check_info(const char *path, uint64_t data, uint64_t edata) {
  const std::vector<uint8_t> f = read(path);
  const bimg::Info_records found = bimg::find_info_records(f.data(), f.size());
  if (found.count != 1)
    throw Input_error("image-info marker found " + std::to_string(found.count) + " times",
                      "image-info record");
  if (found.first < data || found.first + bimg::info_size > edata)
    throw Input_error("image-info record at " + std::to_string(found.first) + " outside .data [" +
                          std::to_string(data) + ", " + std::to_string(edata) + ")",
                      "image-info record", found.first);
  // The loader's boot record, which qvsim's exec engine finds the same way.
  const fmt::Marker_hits boot = fmt::find_marker(f.data(), f.size(), brec::marker, brec::marker_size, brec::size);
  if (boot.count > 1)
    throw Input_error("boot record marker found " + std::to_string(boot.count) + " times", "boot record");
  if (boot.count == 1 && (boot.first < data || boot.first + brec::size > edata))
    throw Input_error("boot record at " + std::to_string(boot.first) + " outside .data [" + std::to_string(data) +
                          ", " + std::to_string(edata) + ")",
                      "boot record", boot.first);
  uint64_t begin, end;
  header_tail(f, &begin, &end);
  for (uint64_t i = begin; i < end; ++i)
    if (f[i]) throw Input_error("headers not clear after the section table", "headers", i);
}

}   // namespace

int main(int argc, char **argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  try {
    if (cmd == "clear-headers" && argc == 3) return clear_headers(argv[2]);
    if (cmd == "check-info" && argc == 5) {
      check_info(argv[2], strtoull(argv[3], nullptr, 0), strtoull(argv[4], nullptr, 0));
      return 0;
    }
  } catch (const Input_error &e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  fprintf(stderr, "usage: qvstub clear-headers EFI | qvstub check-info EFI DATA EDATA\n");
  return 2;
}
