// inspect, verify and extract: everything read from the image is checked
// by the parser before use.
#include "command_line.h"
#include "commands.h"
#include "extract_manifest.h"
#include "exit_codes.h"
#include "parallel.h"
#include "file_io.h"
#include "json_output.h"
#include "module_compression.h"

#include "formats/boot_image.h"
#include "formats/boot_image_parse.h"
#include "formats/format_error.h"
#include "formats/le.h"
#include "formats/pe_image.h"
#include "formats/pe_signature.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <set>

namespace qvimage {

std::string hex_bytes(const std::vector<uint8_t> &b) {
  std::string o;
  char x[4];
  for (uint8_t c : b) {
    std::snprintf(x, sizeof x, "%02x", c);
    o += x;
  }
  return o;
}

namespace {

namespace fs = std::filesystem;

// The image mapped, not read: verify then reads each byte once, as the
// checksums need it.
struct Loaded {
  Mapped_file map;
  bimg::Parsed_image img;
  std::vector<uint8_t> copy;   // for the signature code, which takes the file whole

  const std::vector<uint8_t> &bytes() {
    if (copy.size() != map.size())
      copy.assign(map.data(), map.data() + map.size());
    return copy;
  }
  bimg::Module_check check(const bimg::Parsed_module &m) const { return bimg::check_module(img, m); }
};

// Reads and parses; returns an exit code other than exit_ok on failure,
// said on stderr and, with json, as the JSON object on stdout as well.
int load(const std::string &path, Loaded &l, bool json) {
  try {
    l.map = Mapped_file(path);
  } catch (const bimg::Input_error &e) {
    report_error(e.what());
    if (json)
      print_json(error_json(path, e));
    return exit_input;
  }
  try {
    l.img = bimg::parse_image(l.map.data(), l.map.size());
  } catch (const bimg::Damaged_image &e) {
    report_error("damaged image '" + path + "': " + e.what());
    if (json)
      print_json(error_json(path, e));
    return exit_damaged;
  }
  return exit_ok;
}

std::string ok_text(bool ok) { return ok ? "ok" : "MISMATCH"; }

// Stored against decoded size: below 1 for a module that shrank.
double ratio(const bimg::Parsed_module &m) { return m.usize ? double(m.size) / m.usize : 0; }

// A damaged frame as the loader names it.
std::string frame_text(const lz4::Result &r) {
  return "damaged LZ4 frame at offset " + bimg::hex(r.at) + ": " + lz4::fault_text(r.fault);
}

// File offsets in JSON as qvsim writes addresses: "0x..." in lower case
// (64-bit values lose digits as JSON numbers in many readers); sizes,
// counts, indices and kinds are numbers.
std::string hex_offset(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

// What a signature on a loader file says, and what in the file it leaves out.
struct Signing_state {
  pe::Signatures sigs;
  std::vector<pe::Layout_problem> layout;
  std::string layout_error;
  // The first signer's subject (or, without its certificate, "issued by ...").
  std::string signer() const {
    if (sigs.list.empty())
      return "";
    const pe::Signature &s = sigs.list[0];
    return !s.subject.empty() ? s.subject : !s.issuer.empty() ? "(certificate not included) issued by " + s.issuer : "";
  }
  bool all_digests_ok() const {
    if (!sigs.error.empty() || sigs.list.empty())
      return false;
    for (const pe::Signature &s : sigs.list)
      if (!s.error.empty() || !s.digest_ok)
        return false;
    return true;
  }
};

// Whether the certificate table's directory entry has a size, read from
// the headers alone (as pe::cert_table does).
bool has_certificate_table(const Loaded &l) {
  const pe::Image img = pe::parse(l.map.data(), l.map.size());
  const uint8_t *o = l.map.data() + img.opt_off;
  return pe::opt_off_dirs + (pe::dir_certificates + 1) * 8 <= img.opt_size &&
         fmt::rd32(o + pe::opt_off_num_dirs) > pe::dir_certificates &&
         fmt::rd32(o + pe::opt_off_dirs + pe::dir_certificates * 8 + 4) != 0;
}

// with_layout: also the bytes a signature would leave out (inspect).
Signing_state signing_state(Loaded &l, bool with_layout) {
  Signing_state st;
  if (!l.img.is_pe)
    return st;
  // An unsigned file needs no copy: there is nothing to read or digest.
  if (!with_layout && !has_certificate_table(l))
    return st;
  st.sigs = pe::read_signatures(l.bytes());
  if (!with_layout)
    return st;
  try {
    st.layout = pe::layout_problems(l.bytes());
  } catch (const bimg::Damaged_image &e) {
    st.layout_error = e.what();
  }
  return st;
}

} // namespace

int run_inspect(const std::string &path, bool json) {
  Loaded l;
  if (int rc = load(path, l, json))
    return rc;
  const bimg::Parsed_image &img = l.img;
  if (json) {
    using J = nlohmann::ordered_json;
    J j;
    j["file"] = path;
    j["format"] = img.is_pe ? "loader" : "payload";
    if (img.is_pe) {
      j["info_record_offset"] = hex_offset(img.info);
      j["loader_end"] = hex_offset(img.loader_end);
      // What no firmware would load: the fault, as verify reports it.
      if (img.load_fault)
        j["load_error"] = J{{"error", img.load_fault->what()},
                            {"field", img.load_fault->field().empty() ? J() : J(img.load_fault->field())},
                            {"offset", img.load_fault->has_offset() ? J(hex_offset(img.load_fault->offset())) : J()}};
      else
        j["load_error"] = J();
      j["offsets"] = img.in_place ? "file" : "loaded image";
    }
    Signing_state st = signing_state(l, true);
    j["signed"] = st.sigs.present;
    j["signer"] = st.signer().empty() ? J() : J(st.signer());
    if (st.sigs.present) {
      j["signature_digest_ok"] = st.all_digests_ok();
      J list = J::array();
      for (const pe::Signature &s : st.sigs.list) {
        J e;
        e["subject"] = s.subject.empty() ? J() : J(s.subject);
        e["issuer"] = s.issuer.empty() ? J() : J(s.issuer);
        e["digest_algorithm"] = s.digest_name.empty() ? J() : J(s.digest_name);
        e["signed_digest"] = hex_bytes(s.signed_digest);
        e["digest_ok"] = s.digest_ok;
        if (!s.error.empty())
          e["error"] = s.error;
        list.push_back(e);
      }
      j["signatures"] = list;
      if (!st.sigs.error.empty())
        j["signature_error"] = st.sigs.error;
    }
    if (img.is_pe) {
      J gaps = J::array();
      for (const pe::Layout_problem &p : st.layout)
        gaps.push_back(J{{"begin", hex_offset(p.begin)}, {"end", hex_offset(p.end)}, {"problem", p.text}});
      if (!st.layout_error.empty())
        gaps.push_back(J{{"problem", st.layout_error}});
      j["unsigned_ranges"] = gaps;
    }
    j["payload_offset"] = hex_offset(img.payload);
    j["header_offset"] = hex_offset(img.header);
    J attrs = J::object();
    for (const auto &a : img.image_attrs)
      attrs[a.key] = a.value;
    j["image_attributes"] = attrs;
    j["loader_cmdline"] = img.loader_cmdline;
    J mods = J::array();
    for (const auto &m : img.modules) {
      bimg::Module_check c = l.check(m);
      J e;
      e["index"] = m.index;
      e["kind"] = m.kind;
      e["kind_name"] = bimg::kind_name(m.kind);
      e["name"] = m.name;
      e["cmdline"] = m.cmdline;
      e["size"] = m.size;
      e["uncompressed_size"] = m.usize;
      e["compression"] = bimg::compression_name(m.compression);
      if (m.compression != bimg::Compression_none) {
        e["ratio"] = ratio(m);
        e["frame_ok"] = c.frame_ok();
        if (!c.frame_ok()) e["frame_error"] = frame_text(c.frame);
        e["md5_decoded"] = c.md5_decoded.empty() ? J() : J(c.md5_decoded);
      }
      e["record_offset"] = hex_offset(m.record);
      e["data_offset"] = hex_offset(m.data);
      J ma = J::object();
      for (const auto &a : m.attr_list)
        ma[a.key] = a.value;
      e["attributes"] = m.has_attrs ? ma : J();
      e["md5"] = m.md5;
      e["md5_ok"] = c.md5_ok;
      e["md5_compressed"] = m.md5_compressed;
      e["md5_compressed_ok"] = c.md5_compressed_ok;
      mods.push_back(e);
    }
    j["modules"] = mods;
    print_json(j);
    return exit_ok;
  }
  std::printf("image %s (%s)\n", path.c_str(), img.is_pe ? "loader file" : "payload only");
  if (img.is_pe) {
    std::printf("  image-info record at 0x%llx, loader image ends at 0x%llx\n",
                (unsigned long long)img.info, (unsigned long long)img.loader_end);
    if (img.load_fault)
      std::printf("  firmware:  NOT LOADABLE: %s\n", img.load_fault->what());
    if (!img.in_place)
      std::printf("  note: the file does not hold its loaded image in place: offsets are those of the loaded "
                  "image (RVAs)\n");
  }
  std::printf("  payload at 0x%llx, module header at 0x%llx\n", (unsigned long long)img.payload,
              (unsigned long long)img.header);
  if (img.is_pe) {
    Signing_state st = signing_state(l, true);
    if (!st.sigs.present)
      std::printf("  signature: none (unsigned)\n");
    if (!st.sigs.error.empty())
      std::printf("  signature: DAMAGED: %s\n", st.sigs.error.c_str());
    for (const pe::Signature &s : st.sigs.list) {
      if (!s.error.empty()) {
        std::printf("  signature: UNREADABLE: %s\n", s.error.c_str());
        continue;
      }
      std::printf("  signed by: %s\n", s.subject.empty() ? "(certificate not included)" : s.subject.c_str());
      std::printf("  issuer:    %s\n", s.issuer.c_str());
      std::printf("  digest:    %s %s\n", s.digest_name.c_str(),
                  s.digest_ok ? "matches the file" : "DOES NOT MATCH the file: changed after signing");
    }
    for (const pe::Layout_problem &p : st.layout)
      std::printf("  warning: 0x%llx..0x%llx %s\n", (unsigned long long)p.begin, (unsigned long long)p.end,
                  p.text.c_str());
    if (!st.layout_error.empty())
      std::printf("  warning: %s\n", st.layout_error.c_str());
  }
  std::printf("image attributes:\n");
  for (const auto &a : img.image_attrs)
    std::printf("  %s = \"%s\"\n", printable(a.key).c_str(), printable(a.value).c_str());
  std::printf("loader command line: \"%s\"\n", printable(img.loader_cmdline).c_str());
  std::printf("modules: %zu\n", img.modules.size());
  for (const auto &m : img.modules) {
    bimg::Module_check c = l.check(m);
    std::printf("  %3u %-10s %s\n", m.index, bimg::kind_name(m.kind), printable(m.name).c_str());
    std::printf("      cmdline    \"%s\"\n", printable(m.cmdline).c_str());
    std::printf("      size       %u (0x%x), record at 0x%llx, data at 0x%llx\n", m.size, m.size,
                (unsigned long long)m.record, (unsigned long long)m.data);
    if (m.has_attrs) {
      std::printf("      attributes");
      for (const auto &a : m.attr_list)
        std::printf(" %s=\"%s\"", printable(a.key).c_str(), printable(a.value).c_str());
      std::printf("\n");
    }
    if (m.compression != bimg::Compression_none)
      std::printf("      stored     as an LZ4 frame of %u bytes, decodes to %u (0x%x): ratio %.2f, frame %s\n",
                  m.size, m.usize, m.usize, ratio(m), c.frame_ok() ? "ok" : ("DAMAGED: " + frame_text(c.frame)).c_str());
    std::printf("      md5        %s %s\n", printable(m.md5).c_str(), ok_text(c.md5_ok).c_str());
    std::printf("      md5 (comp) %s %s\n", printable(m.md5_compressed).c_str(),
                ok_text(c.md5_compressed_ok).c_str());
    if (!c.md5_decoded.empty()) std::printf("      md5 (decoded) %s\n", c.md5_decoded.c_str());
  }
  return exit_ok;
}

int run_verify(const std::string &path, unsigned jobs, bool json) {
  Loaded l;
  if (int rc = load(path, l, json))
    return rc;
  // No firmware would load it: the image is damaged, whatever its modules hold.
  if (l.img.load_fault) {
    report_error("damaged image '" + path + "': " + l.img.load_fault->what());
    if (json)
      print_json(error_json(path, *l.img.load_fault));
    return exit_damaged;
  }
  int rc = exit_ok;
  // The modules' checksums on all processors, reported in module order.
  std::vector<bimg::Module_check> checks(l.img.modules.size());
  for_each_index(checks.size(), thread_count(jobs, checks.size()),
                 [&](size_t i) { checks[i] = l.check(l.img.modules[i]); });
  for (size_t i = 0; i < checks.size(); ++i) {
    const auto &m = l.img.modules[i];
    const bimg::Module_check &c = checks[i];
    if (json) {
      if (!c.ok())
        rc = exit_checksum;
    } else if (!c.ok()) {
      std::fprintf(stderr, "qvimage: module %u '%s': %s\n", m.index, printable(m.name).c_str(),
                   !c.md5_ok             ? "checksum of the data does not match"
                   : !c.md5_compressed_ok ? "checksum of the compressed form does not match"
                                          : frame_text(c.frame).c_str());
      rc = exit_checksum;
    }
  }
  // A signed file whose bytes no longer match its signature would be
  // refused by the firmware: say so here, before anyone boots it.
  Signing_state st = signing_state(l, false);
  if (json) {
    using J = nlohmann::ordered_json;
    if (st.sigs.present && !st.all_digests_ok())
      rc = exit_checksum;
    J mods = J::array();
    for (size_t i = 0; i < checks.size(); ++i) {
      J e{{"index", l.img.modules[i].index}, {"name", l.img.modules[i].name},
          {"md5_ok", checks[i].md5_ok}, {"md5_compressed_ok", checks[i].md5_compressed_ok}};
      if (l.img.modules[i].compression != bimg::Compression_none) {
        e["frame_ok"] = checks[i].frame_ok();
        if (!checks[i].frame_ok()) e["frame_error"] = frame_text(checks[i].frame);
      }
      mods.push_back(e);
    }
    J j;
    j["file"] = path;
    j["ok"] = rc == exit_ok;
    j["modules"] = mods;
    j["signed"] = st.sigs.present;
    j["signature_digest_ok"] = st.sigs.present ? J(st.all_digests_ok()) : J();
    print_json(j);
    return rc;
  }
  if (st.sigs.present && !st.all_digests_ok()) {
    std::fprintf(stderr, "qvimage: %s: the signature does not match the file (changed after signing%s)\n",
                 path.c_str(), st.sigs.error.empty() ? "" : ", or its certificate table is damaged");
    rc = exit_checksum;
  }
  if (rc == exit_ok)
    std::printf("%s: %zu modules, all checksums match%s\n", path.c_str(), l.img.modules.size(),
                st.sigs.present ? ", signature digest matches" : "");
  return rc;
}

// Longest file name extract makes from a module name (NAME_MAX is 255;
// the temporary name adds 12, the index suffixes up to 22).
constexpr size_t max_file_name = 200;

int run_extract(const std::string &path, const std::optional<std::string> &which, const std::string &dir,
                bool raw) {
  Loaded l;
  if (int rc = load(path, l, false))
    return rc;
  // Its modules can still be taken out (to build a sound image again).
  if (l.img.load_fault)
    std::fprintf(stderr, "qvimage: warning: '%s': %s: the modules are taken from the file as it lies\n", path.c_str(),
                 l.img.load_fault->what());
  std::vector<const bimg::Parsed_module *> sel;
  if (which) {
    bool numeric = !which->empty() && which->find_first_not_of("0123456789") == std::string::npos;
    for (const auto &m : l.img.modules)
      if ((numeric && which->size() < 10 && m.index == std::stoul(*which)) || (!numeric && m.name == *which)) {
        sel.push_back(&m);
        break;
      }
    if (sel.empty()) {
      report_error("no module '" + *which + "' in '" + path + "'");
      return exit_input;
    }
  } else {
    for (const auto &m : l.img.modules)
      sel.push_back(&m);
  }
  // The bytes to write, before anything is written: a compressed module
  // decoded (unless --raw asks for its frame), and a damaged frame stops
  // the extraction.
  std::vector<std::vector<uint8_t>> decoded(sel.size());
  for (size_t i = 0; i < sel.size(); ++i) {
    if (raw || sel[i]->compression == bimg::Compression_none) continue;
    lz4::Result r;
    decoded[i] = bimg::module_bytes(l.img, *sel[i], &r);
    if (r) {
      report_error("damaged image '" + path + "': module " + std::to_string(sel[i]->index) + " '" +
                   printable(sel[i]->name) + "': " + frame_text(r));
      return exit_damaged;
    }
  }
  // What this run made, to be taken back if it cannot finish: the
  // directories it created and the files it wrote (a file that replaced
  // one of the same name cannot be given back: it stays, and is named).
  std::vector<fs::path> made_dirs;
  std::vector<std::pair<std::string, bool>> written;   // path, replaced an existing file
  auto write_out = [&](const std::string &file, const uint8_t *data, size_t size) {
    const bool existed = fs::exists(fs::symlink_status(file));
    write_file_atomic(file, data, size);
    written.emplace_back(file, existed);
    std::printf("%s\n", file.c_str());
  };
  try {
    for (fs::path d = dir; !d.empty() && !fs::exists(d); d = d.parent_path()) {
      made_dirs.push_back(d);
      if (d == d.parent_path())
        break;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw Output_error("cannot create directory '" + dir + "': " + ec.message());
    // File names from module names: the last path component, with
    // anything unusable replaced and cut to a length every file system
    // takes (room left for the temporary name's additions); repeats get
    // the module index appended. "manifest.toml" is taken when the
    // manifest is written.
    std::set<std::string> used = which ? std::set<std::string>{} : std::set<std::string>{"manifest.toml"};
    std::vector<std::string> names, stored;
    auto unused = [&](std::string n, const bimg::Parsed_module *m) {
      if (used.count(n))
        n += "." + std::to_string(m->index);
      used.insert(n);
      return n;
    };
    auto write = [&](const std::string &n, const uint8_t *p, size_t size) {
      write_out((fs::path(dir) / n).string(), p, size);
    };
    for (size_t i = 0; i < sel.size(); ++i) {
      const bimg::Parsed_module *m = sel[i];
      std::string n = fs::path(m->name).filename().string();
      for (char &c : n)
        if (c == '/' || c < 0x20 || c == 0x7f)
          c = '_';
      if (n.size() > max_file_name)
        n = n.substr(0, max_file_name) + "~" + std::to_string(m->index);
      if (n.empty() || n == "." || n == "..")
        n = "module-" + std::to_string(m->index);
      n = unused(n, m);
      const uint8_t *frame = l.img.bytes + m->data;
      if (m->compression == bimg::Compression_none || raw) {
        write(n, frame, m->size);
        stored.push_back(m->compression == bimg::Compression_none ? "" : "lz4_frame = true");
        names.push_back(n);
        continue;
      }
      write(n, decoded[i].data(), decoded[i].size());
      // The manifest compresses it again to the very frame if a level of
      // this liblz4 does; else it takes the frame itself, written beside.
      if (which) continue;
      if (std::optional<int> level = level_of(decoded[i], frame, m->size)) {
        names.push_back(n);
        stored.push_back("compress = \"lz4:" + std::to_string(*level) + "\"");
        continue;
      }
      const std::string fn = unused(n + ".lz4", m);
      write(fn, frame, m->size);
      std::fprintf(stderr,
                   "qvimage: module %u '%s': no compression level makes its frame again; the manifest takes the "
                   "frame %s\n",
                   m->index, printable(m->name).c_str(), fn.c_str());
      names.push_back(fn);
      stored.push_back("lz4_frame = true");
    }
    // With every module out, the manifest that builds the image again.
    if (!which) {
      std::string why;
      const std::string text = extract_manifest(l.img, names, stored, path, &why);
      const std::string mf = (fs::path(dir) / "manifest.toml").string();
      if (text.empty())
        std::fprintf(stderr, "qvimage: warning: no manifest.toml: %s\n", why.c_str());
      else
        write_out(mf, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    }
  } catch (const Output_error &e) {
    report_error(e.what());
    // Out of space or otherwise: what was written goes again (an extract
    // stopped half-way is no extract); what cannot go is named.
    std::string removed, kept;
    for (const auto &[file, replaced] : written) {
      std::error_code ec;
      if (replaced)
        kept += (kept.empty() ? "" : ", ") + file + " (written over a file of that name, whose bytes are gone)";
      else if (fs::remove(file, ec))
        removed += (removed.empty() ? "" : ", ") + file;
      else
        kept += (kept.empty() ? "" : ", ") + file + " (" + ec.message() + ")";
    }
    for (const fs::path &d : made_dirs) {
      std::error_code ec;
      fs::remove(d, ec);   // only while empty
    }
    if (!removed.empty())
      std::fprintf(stderr, "qvimage: extract: removed what it had written: %s\n", removed.c_str());
    if (!kept.empty())
      std::fprintf(stderr, "qvimage: extract: left %s\n", kept.c_str());
    return exit_output;
  }
  return exit_ok;
}

namespace {

class Inspect_command : public Command {
public:
  explicit Inspect_command(CLI::App &app) {
    cli = app.add_subcommand("inspect", "Show image attributes, loader command line and modules");
    cli->add_option("IMAGE", image, "loader file or payload")->required();
    cli->add_flag("--json", json, "print JSON");
    cli->footer(exit_codes_help);
  }
  int run() override { return run_inspect(image, json); }

private:
  std::string image;
  bool json = false;
};

class Verify_command : public Command {
public:
  explicit Verify_command(CLI::App &app) {
    cli = app.add_subcommand("verify", "Recompute both checksums of every module, decode every compressed one");
    cli->add_option("IMAGE", image, "loader file or payload")->required();
    cli->add_flag("--json", json, "print the verdict per module and for the signature as JSON");
    cli->add_option("--jobs", jobs, "threads for the module checksums (default 0: one per processor)");
    cli->footer(exit_codes_help);
  }
  int run() override { return run_verify(image, jobs, json); }

private:
  std::string image;
  unsigned jobs = 0;
  bool json = false;
};

class Extract_command : public Command {
public:
  explicit Extract_command(CLI::App &app) {
    cli = app.add_subcommand("extract", "Write module bytes to files named after the modules");
    cli->add_option("IMAGE", image, "loader file or payload")->required();
    cli->add_option("--module", which, "only this module: its index or its name");
    cli->add_option("-o,--output", outdir, "output directory")->required();
    cli->add_flag("--raw", raw, "write a compressed module's LZ4 frame as stored, not the bytes it decodes to");
    cli->footer("Besides the module files, extract writes manifest.toml (all modules extracted):\n"
                "qvimage build --manifest DIR/manifest.toml (with --stub for a loader file) makes\n"
                "the same image again, compressed modules compressed again at the level that\n"
                "makes their frames (or, with --raw, taken as the frames they are).\n\n" +
                std::string(exit_codes_help));
  }
  int run() override { return run_extract(image, which, outdir, raw); }

private:
  std::string image;
  std::optional<std::string> which;
  std::string outdir;
  bool raw = false;
};

} // namespace

std::unique_ptr<Command> add_inspect_command(CLI::App &app) { return std::make_unique<Inspect_command>(app); }
std::unique_ptr<Command> add_verify_command(CLI::App &app) { return std::make_unique<Verify_command>(app); }
std::unique_ptr<Command> add_extract_command(CLI::App &app) { return std::make_unique<Extract_command>(app); }

} // namespace qvimage
