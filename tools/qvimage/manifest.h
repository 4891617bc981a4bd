// Build input: modules as given on the command line or in a TOML manifest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/boot_image_build.h"

namespace qvimage {

struct Module_input {
  unsigned kind = 0;
  std::string file;
  std::optional<std::string> name;      // default: the file's base name
  std::optional<std::string> cmdline;   // default: the name
  std::vector<bimg::Attr> attrs;
  std::string origin;                   // for messages: "--kernel", "manifest module 2"
  // How the module is stored (module_compression.h): an LZ4 level, 0 as
  // it is; unset: as the build's --compress says.
  std::optional<int> compress;
  bool lz4_frame = false;               // the file is an LZ4 frame already, stored as it is
};

struct Manifest {
  std::optional<std::string> stub, output, loader_cmdline, platform, qemu_cmd, info_url;
  std::optional<std::string> build_host, build_name, build_user;   // as --build-host/-name/-user
  std::optional<long long> source_date_epoch;                      // as $SOURCE_DATE_EPOCH
  std::vector<Module_input> modules;
};

// Kind from its name: kernel, root-pager (pager), root-task (roottask),
// module; bimg::Input_error otherwise.
unsigned kind_from_name(const std::string &name);

// "KEY=VALUE" as an attribute; Input_error without "=" or with an empty key.
bimg::Attr parse_attr(const std::string &text);

// Reads a manifest; paths in it are taken relative to its directory.
// Unknown keys are errors, so that a misspelt key does not go unnoticed.
Manifest load_manifest(const std::string &path);

// The module's final name, command line and attributes; no data.
bimg::Module_spec module_meta(const Module_input &in);

// The module's bytes and final name and command line.
bimg::Module_spec load_module(const Module_input &in);

// The message for a module file of zero bytes.
std::string empty_module_message(const Module_input &in);

} // namespace qvimage
