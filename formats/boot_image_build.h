// Building boot images (hosted; qvimage and the tests): the payload
// (image attribute block, module header, records, strings, module
// attribute blocks, page-aligned module data) and a complete loader file
// from a PE32+ loader stub. Throws bimg::Input_error on unacceptable input.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "formats/pe_image.h"

namespace bimg {

struct Attr {
  std::string key, value;
};

struct Module_spec {
  unsigned kind = 0;   // 1 kernel, 2 root pager, 3 root task, 0 other
  std::string name;
  std::string cmdline;
  std::vector<Attr> attrs;   // empty: no attribute block
  std::vector<uint8_t> data;   // as stored: for a compressed module its LZ4 frame
  // How data are stored (formats/boot_image.h): Compression_none, or
  // Compression_lz4 with usize the size data decode to.
  unsigned compression = 0;
  uint64_t usize = 0;
};

// Stores m as an LZ4 frame at the given level (formats/lz4_codec.h) if the
// frame is smaller than the data; answers whether it is.
bool compress_module(Module_spec &m, int level);

struct Payload_spec {
  std::string loader_cmdline;
  std::vector<Attr> image_attrs;
  std::vector<Module_spec> modules;
};

// Where things went, as offsets from the payload start.
struct Payload_layout {
  uint64_t header = 0;
  uint64_t strings = 0;       // string area
  uint64_t strings_end = 0;   // one past the last string's NUL
  std::vector<uint64_t> records, data, attrs;   // per module; attrs 0 if none
  uint64_t size = 0;
};

// The rules a payload must meet for the loader: at least one module, a
// kernel, the kernel first among kinds 1-3, at most limits.modules modules,
// no empty module, no NUL inside a name or command line, sizes that fit
// the 32-bit size field (a compressed module's decoded size too), a form
// of compression the loader decodes. Throws Input_error naming the module.
void check_payload_spec(const Payload_spec &spec);
// Of those, the number of modules alone (formats/boot_limits.h), for a
// builder that checks before it reads the modules.
void check_module_count(size_t n);

// "ATTR", the entries with the smallest length widths, the end byte.
std::vector<uint8_t> encode_attrs(const std::vector<Attr> &attrs);

std::vector<uint8_t> build_payload(const Payload_spec &spec, Payload_layout *layout = nullptr);

struct Image_layout {
  uint64_t info_offset = 0;   // file offset of the image-info record
  uint32_t loader_end = 0;    // the stub's SizeOfImage
  uint32_t payload_rva = 0;   // == file offset of the payload
  Payload_layout payload;
};

constexpr char payload_section_name[] = ".qvimage";

// Where the loader's own part of a boot image ends: at its payload section
// (its file offset, or its RVA for the image as loaded); ~0 if it has none.
// The loader's markers are looked for only before it: a module may hold
// any bytes, a loader file or a boot image among them.
uint64_t loader_part_end(const std::vector<pe::Section> &sections, bool loaded = false);

// The stub with the payload appended as its own section and the image-info
// record filled. The stub must be unprocessed and unsigned.
std::vector<uint8_t> build_image(const std::vector<uint8_t> &stub, const Payload_spec &spec,
                                 Image_layout *layout = nullptr);

// The stub with the given bytes as its payload section, whatever they
// hold, as build_image lays a payload out: the image-info record points at
// the module header where View::payload_header finds one, else at the
// payload's start. For running damaged payloads on the real loader.
std::vector<uint8_t> wrap_payload(const std::vector<uint8_t> &stub, const uint8_t *payload, size_t size);

// For builders that stream the module data from files instead of holding
// it (qvimage): the file's layout and every byte before the first module's
// data, planned from the modules' sizes alone. The modules' data vectors
// in spec are ignored; sizes[i] is module i's size. The same checks and
// errors as build_payload / build_image.
struct File_plan {
  std::vector<uint8_t> head;       // the file up to the first module's data
  uint64_t size = 0;               // of the whole file
  std::vector<uint64_t> data;      // file offset of each module's data
  std::vector<uint64_t> md5_text;  // offset in head of each module's 32-digit checksum text
  std::vector<uint64_t> md5_comp_text;   // and of its compressed form's (0: stored as it is)
  bool is_pe = false;              // a loader file: the PE checksum is set by finish_file
  size_t checksum_off = 0;
  Image_layout layout;             // (payload files: only layout.payload)
};
// The file is head, then each module's data at plan.data[i], zeros in
// between and up to plan.size.
File_plan plan_payload_file(const Payload_spec &spec, const std::vector<uint64_t> &sizes);
File_plan plan_image(const std::vector<uint8_t> &stub, const Payload_spec &spec,
                     const std::vector<uint64_t> &sizes);
// Writes the modules' checksum texts (md5_hex of each module's data as
// stored, for a compressed one in both texts) into head and, for a loader
// file, the PE checksum; data_word_sum is the sum of pe::word_sum over
// every module's data.
void finish_file(File_plan &plan, const std::vector<std::string> &md5s, uint64_t data_word_sum);

// Offset of the one image-info marker in file[0, limit); Input_error (or,
// with damaged set, Damaged_image) if there is none or more than one.
uint64_t find_info_record(const std::vector<uint8_t> &file, bool damaged, uint64_t limit = ~0ull);
uint64_t find_info_record(const uint8_t *file, size_t size, bool damaged, uint64_t limit = ~0ull);

} // namespace bimg
