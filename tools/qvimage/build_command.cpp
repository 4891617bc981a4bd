#include "board_checks.h"
#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "module_compression.h"
#include "progress.h"
#include "signing.h"
#include "stub_search.h"
#include "write_errors.h"

#include "formats/arm64_image.h"
#include "formats/boot_image.h"
#include "formats/boot_image_build.h"
#include "formats/format_error.h"
#include "formats/lz4_codec.h"
#include "formats/md5.h"
#include "formats/pe_image.h"
#include "parallel.h"
#include "tools/board_list.h"
#include "tools/tool_location.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

namespace qvimage {

namespace {

// Pieces the module data is streamed in (even): small enough to stay in
// the processor's cache between checksum and write, large enough for few calls.
constexpr size_t stream_chunk = 512 * 1024;
// Written bytes are sent on to the disk in spans this large: while the
// MD5s are still being taken, not all at the sync before the rename.
constexpr uint64_t writeback_span = 8 << 20;

// count zero bytes at an offset of the output.
void write_zeros_at(Atomic_output &out, uint64_t at, uint64_t count) {
  static const uint8_t zeros[4096] = {};
  for (uint64_t done = 0; done < count;) {
    const size_t n = size_t(std::min<uint64_t>(count - done, sizeof zeros));
    out.write_at(at + done, zeros, n);
    done += n;
  }
}

// The image written as it is made: the planned head and the gaps, then the
// modules, mapped, not read (the bytes go from the page cache to the output
// with one copy), each written at its place by one of several threads,
// which also add up its PE word sum; meanwhile as many other threads take
// each module's MD5 (modules spread over the processors, one thread each),
// and the written pieces are already on their way to the disk; at the end the
// head again with the checksums filled in. The bytes do not depend on the
// number of threads.
// Says why a module to compress is stored as it is, and records in spec
// how each one is stored.
void take_forms(bimg::Payload_spec &spec, const std::vector<Stored_form> &forms) {
  for (size_t i = 0; i < forms.size(); ++i) {
    if (!forms[i].note.empty()) std::fprintf(stderr, "qvimage: %s\n", forms[i].note.c_str());
    if (forms[i].frame.empty()) continue;
    spec.modules[i].compression = bimg::Compression_lz4;
    spec.modules[i].usize = forms[i].usize;
  }
}

void stream_build(const std::vector<uint8_t> *stub, bimg::Payload_spec &spec,
                  const std::vector<Module_input> &inputs, const std::string &output, unsigned jobs, int level) {
  std::vector<Input_file> files;
  std::vector<uint64_t> sizes;
  for (const Module_input &in : inputs) {
    files.emplace_back(in.file);
    if (files.back().size() == 0)
      throw bimg::Input_error(empty_module_message(in));
    spec.modules.push_back(module_meta(in));
  }
  std::vector<Mapped_file> maps;
  for (const Input_file &f : files) maps.push_back(f.map());
  // How each module is stored: the compressions spread over the
  // processors as the checksums are below. A module stored compressed is
  // written from its frame, the others from their mapped files.
  std::vector<Stored_form> forms(files.size());
  if (wants_compression(inputs, level))
    for_each_index(files.size(), thread_count(jobs, files.size()), [&](size_t i) {
      forms[i] = store_module(inputs[i], maps[i].data(), maps[i].size(), module_level(inputs[i], level));
    });
  take_forms(spec, forms);
  struct Bytes {
    const uint8_t *p;
    size_t n;
  };
  auto bytes = [&](size_t i) {
    return forms[i].frame.empty() ? Bytes{maps[i].data(), maps[i].size()} : Bytes{forms[i].frame.data(), forms[i].frame.size()};
  };
  for (size_t i = 0; i < files.size(); ++i)
    sizes.push_back(bytes(i).n);
  bimg::File_plan plan = stub ? bimg::plan_image(*stub, spec, sizes)
                              : bimg::plan_payload_file(spec, sizes);
  std::vector<std::string> md5s(files.size());
  std::vector<uint64_t> sums(files.size());
  auto checksum = [&](size_t i) {
    bimg::Md5_stream md5;
    const Bytes data = bytes(i);
    for (size_t off = 0; off < data.n; off += stream_chunk) {
      const uint8_t *p = data.p + off;
      const size_t n = std::min(stream_chunk, data.n - off);
      md5.update(p, n);
    }
    md5s[i] = md5.hex();
  };
  // The checksum threads run while the modules are written; the guard
  // joins them also when a write throws.
  struct Joined {
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } hashing;
  std::exception_ptr hash_error;
  hashing.t = worker_thread([&] {
    try {
      for_each_index(files.size(), thread_count(jobs, files.size()), checksum);
    } catch (...) {
      hash_error = std::current_exception();
    }
  });

  uint64_t total = 0;
  for (uint64_t s : sizes)
    total += s;
  Progress progress("build", total);
  Atomic_output out(output);
  out.write(plan.head.data(), plan.head.size());
  // The gaps (zeros up to each module's page, and behind the last), then
  // the modules, each written by one of the writing threads at its place.
  uint64_t at = plan.head.size(), word_sum = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    write_zeros_at(out, at, plan.data[i] - at);
    at = plan.data[i] + sizes[i];
  }
  write_zeros_at(out, at, plan.size - at);
  std::atomic<int> write_error{0};
  for_each_index(files.size(), thread_count(jobs, files.size()), [&](size_t i) {
    size_t sent = 0;   // where this module's bytes were last sent on
    const Bytes data = bytes(i);
    for (size_t off = 0; off < data.n && !write_error; off += stream_chunk) {
      const size_t n = std::min(stream_chunk, data.n - off);
      // The PE word sum here, not beside the MD5: one module's MD5 is one
      // sequential stream, the longest path of the build.
      sums[i] += pe::word_sum(data.p + off, n);   // pieces start at even offsets
      if (int e = out.write_at_from_thread(plan.data[i] + off, data.p + off, n)) {
        int none = 0;
        write_error.compare_exchange_strong(none, e);
      }
      progress.add(n);
      if (off + n - sent >= writeback_span || off + n == data.n) {
        out.start_writeback(plan.data[i] + sent, off + n - sent);
        sent = off + n;
      }
    }
  });
  if (write_error) {
    hashing.t.join();
    out.fail_with(write_error);
  }
  hashing.t.join();
  if (hash_error) std::rethrow_exception(hash_error);
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].check_unchanged();
    word_sum += sums[i];
  }
  bimg::finish_file(plan, md5s, word_sum);
  out.write_at(0, plan.head.data(), plan.head.size());
  out.commit();
}

// The output must not be one of the inputs (by name, link or hard link):
// renaming the image over it would destroy that input.
void check_output_is_no_input(const std::string &output, const std::optional<std::string> &stub,
                              const std::vector<Module_input> &inputs) {
  struct stat out;
  if (::stat(output.c_str(), &out) != 0)
    return;   // not there yet: it is no input
  auto same = [&](const std::string &path, const std::string &what) {
    struct stat in;
    if (::stat(path.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
      throw Output_error("cannot write '" + output + "': it is the input '" + path + "' (" + what +
                         "), which the image would replace");
  };
  if (stub)
    same(*stub, "the loader stub");
  for (const Module_input &in : inputs)
    same(in.file, "a module");
}

} // namespace

void report_error(const std::string &text) { std::fprintf(stderr, "qvimage: error: %s\n", text.c_str()); }

int run_build(const Build_options &o) {
  return exit_code_of([&] {
    Manifest m;
    if (o.manifest)
      m = load_manifest(*o.manifest);
    // The command line overrides the manifest; its modules follow the
    // manifest's.
    auto pick = [](const std::optional<std::string> &cli, const std::optional<std::string> &man) {
      return cli ? cli : man;
    };
    std::optional<std::string> stub = pick(o.stub, m.stub), output = pick(o.output, m.output);
    if (!output) {
      report_error("no output file: give -o FILE (or 'output' in the manifest)");
      return exit_usage;
    }
    if (o.sign.wanted() && o.payload_only) {
      report_error("--key/--cert sign a loader file; a bare payload (--payload-only) cannot be signed");
      return exit_usage;
    }
    if (o.sign.wanted() && (!o.sign.key || !o.sign.cert)) {
      report_error("signing needs both --key and --cert");
      return exit_usage;
    }
    bool arm64 = o.format && *o.format == "arm64-image";
    if (o.text_offset && !arm64) {
      report_error("--text-offset goes with --format arm64-image");
      return exit_usage;
    }
    if (arm64 && o.payload_only) {
      report_error("--format arm64-image needs a stub: the header goes at the start of the loader file");
      return exit_usage;
    }
    // Without a stub named, the one of the platform installed with the
    // tool (or built in the checkout the tool belongs to).
    if (!o.payload_only && !stub) {
      const std::string platform = pick(o.platform, m.platform).value_or(default_platform);
      Stub_search found = find_stub(platform, qvtool::own_directory());
      if (!found.stub) {
        std::string where;
        for (const std::string &d : found.looked_in)
          where += (where.empty() ? " in " : " nor in ") + d + "/";
        report_error("no loader stub for " + platform + where +
                     ": give --stub FILE (or 'stub' in the manifest), or --payload-only");
        return exit_usage;
      }
      stub = found.stub;
    }
    bimg::Payload_spec spec;
    spec.loader_cmdline = o.loader_cmdline ? *o.loader_cmdline
                          : m.loader_cmdline ? *m.loader_cmdline
                                             : default_loader_cmdline;
    // The stub names its platform: a stub of the other platform is refused,
    // and without --platform the stub's is taken.
    Findings findings;
    std::vector<uint8_t> stub_bytes;
    std::optional<std::string> of_stub;
    if (!o.payload_only) {
      stub_bytes = read_file(*stub);
      of_stub = stub_platform(stub_bytes);
    }
    Image_attr_options ao;
    ao.platform = settle_platform(pick(o.platform, m.platform), of_stub, stub ? *stub : "", &findings);
    ao.qemu_cmd = pick(o.qemu_cmd, m.qemu_cmd);
    if (auto u = pick(o.info_url, m.info_url))
      ao.info_url = *u;
    ao.host = pick(o.host, m.build_host);
    ao.name = pick(o.name, m.build_name);
    ao.user = pick(o.user, m.build_user);
    // The environment's date wins over the manifest's, as the command line does.
    if (!std::getenv("SOURCE_DATE_EPOCH"))
      ao.date_epoch = m.source_date_epoch;
    spec.image_attrs = image_attributes(ao);

    std::vector<Module_input> inputs = m.modules;
    inputs.insert(inputs.end(), o.modules.begin(), o.modules.end());
    bimg::check_module_count(inputs.size());
    check_output_is_no_input(*output, o.payload_only ? std::nullopt : stub, inputs);
    if (!o.payload_only)
      check_stub_decodes(stub_bytes, *stub, inputs, o.compress);
    check_module_entries(inputs.size(), &findings);
    check_programs(ao.platform, spec.loader_cmdline, inputs, &findings);
    check_unattended_options(spec.loader_cmdline, &findings);
    for (const std::string &w : findings.warnings)
      std::fprintf(stderr, "qvimage: warning: %s\n", w.c_str());
    for (const std::string &e : findings.errors)
      if (o.board_checks)
        report_error(e);
      else
        std::fprintf(stderr, "qvimage: warning: %s (built all the same: --no-board-checks)\n", e.c_str());
    if (o.board_checks && !findings.errors.empty())
      return exit_input;

    // Signing and the arm64 header work on the finished file in memory;
    // everything else is streamed.
    if (!o.sign.wanted() && !arm64) {
      stream_build(o.payload_only ? nullptr : &stub_bytes, spec, inputs, *output, o.jobs, o.compress);
      return exit_ok;
    }
    for (const Module_input &in : inputs)
      spec.modules.push_back(load_module(in));
    std::vector<Stored_form> forms(inputs.size());
    if (wants_compression(inputs, o.compress))
      for_each_index(inputs.size(), thread_count(o.jobs, inputs.size()), [&](size_t i) {
        const std::vector<uint8_t> &d = spec.modules[i].data;
        forms[i] = store_module(inputs[i], d.data(), d.size(), module_level(inputs[i], o.compress));
      });
    take_forms(spec, forms);
    for (size_t i = 0; i < forms.size(); ++i)
      if (!forms[i].frame.empty()) spec.modules[i].data = std::move(forms[i].frame);

    std::vector<uint8_t> out;
    if (o.payload_only)
      out = bimg::build_payload(spec);
    else
      out = bimg::build_image(stub_bytes, spec);
    // Last: the header's image size covers the boot image as well.
    if (arm64)
      arm64img::add_header(out, o.text_offset ? *o.text_offset : arm64img::default_text_offset);
    // The signature goes over the finished file.
    if (o.sign.wanted())
      sign_to_file(out, *output, o.sign);
    else
      write_file_atomic(*output, out);
    return exit_ok;
  });
}

namespace {

// Module options and the options that refine the module given last.
struct Module_options {
  std::vector<std::string> kernel, pager, roottask, module, cmdline, name, attr;
  CLI::Option *o_kernel, *o_pager, *o_roottask, *o_module, *o_cmdline, *o_name, *o_attr;
};

// Walks the options in command-line order, so that --cmdline, --name and
// --attr attach to the module option before them.
std::vector<Module_input> collect_modules(CLI::App *build, const Module_options &mo) {
  std::vector<Module_input> out;
  std::map<const CLI::Option *, size_t> next;
  auto value = [&](const CLI::Option *o) { return o->results().at(next[o]++); };
  for (const CLI::Option *o : build->parse_order()) {
    std::string v;
    if (o == mo.o_kernel || o == mo.o_pager || o == mo.o_roottask || o == mo.o_module) {
      Module_input in;
      in.kind = o == mo.o_kernel ? 1 : o == mo.o_pager ? 2 : o == mo.o_roottask ? 3 : 0;
      in.file = value(o);
      in.origin = o->get_name() + " " + in.file;
      out.push_back(in);
    } else if (o == mo.o_cmdline || o == mo.o_name || o == mo.o_attr) {
      v = value(o);
      if (out.empty())
        throw CLI::ValidationError(o->get_name(), "must follow the module option it refines");
      Module_input &last = out.back();
      if (o == mo.o_cmdline)
        last.cmdline = v;
      else if (o == mo.o_name)
        last.name = v;
      else
        last.attrs.push_back(parse_attr(v));
    }
  }
  return out;
}

class Build_command : public Command {
public:
  explicit Build_command(CLI::App &app);
  void parsed() override {
    bo.modules = collect_modules(cli, mo);
    if (compress) bo.compress = parse_compression(*compress, "--compress");
  }
  int run() override { return run_build(bo); }

private:
  Build_options bo;
  Module_options mo;
  std::optional<std::string> compress;
};

Build_command::Build_command(CLI::App &app) {
  CLI::App *build = cli = app.add_subcommand(
      "build", "Build a loader file (stub + payload) or, with --payload-only, the bare payload");
  build->footer(
      "Module options (repeatable, in image order after the manifest's modules):\n"
      "  --kernel/--pager/--roottask/--module FILE, each optionally followed by\n"
      "  --name NAME, --cmdline TEXT and --attr KEY=VALUE for that module.\n"
      "The name defaults to the file's base name, the command line to the name.\n"
      "The kernel must come first among kernel, root pager and root task.\n\n" +
      std::string(exit_codes_help));
  build->add_option("--manifest", bo.manifest, "TOML manifest with stub, output, options and [[module]] tables");
  build->add_option("--stub", bo.stub,
                    "the loader stub (PE32+ EFI file); default: the stub of the platform installed with qvimage "
                    "(PREFIX/share/qvboot/stubs/PLATFORM/qvboot.efi), for qvimage in a build tree the "
                    "checkout's (build/PLATFORM/qvboot.efi)");
  build->add_option("-o,--output", bo.output, "output file (written whole, or not at all)");
  build->add_flag("--payload-only", bo.payload_only, "write only the payload, no stub needed");
  build->add_flag("--no-board-checks{false}", bo.board_checks,
                  "build even an image the loader will refuse (to test its refusal): the checks of stub, "
                  "programs and RAM only warn");
  build->add_option("--loader-cmdline", bo.loader_cmdline,
                    std::string("loader command line (default \"") + default_loader_cmdline + "\")");
  build->add_option("--platform", bo.platform,
                    qvtool::board_names(" or ") +
                        "; default: the platform the stub names (an older stub naming none: " + default_platform +
                        "); without a stub given, it picks the installed stub (default " + default_platform + ")")
      ->type_name("TEXT:{" + qvtool::board_names(",") + "}");
  build->add_option("--format", bo.format,
                    "efi (default): an EFI application; arm64-image: the same file with the arm64 image "
                    "header as well, so an earlier stage (QEMU's -kernel) can start it directly with the "
                    "device tree in x0")
      ->check(CLI::IsMember({"efi", "arm64-image"}));
  build->add_option("--text-offset", bo.text_offset,
                    "arm64-image: load offset from a 2 MiB boundary (default 0x04000000)");
  build->add_option("--qemu-cmd", bo.qemu_cmd, "value of qvi:QEMUcmd");
  build->add_option("--info-url", bo.info_url, "value of qvi:info-url");
  build->add_option("--build-host", bo.host, "creation/modification host (default: this host)");
  build->add_option("--build-name", bo.name,
                    "creation/modification name (default: $QVIMAGE_BUILDER_NAME, the account's full name)");
  build->add_option("--jobs", bo.jobs,
                    "threads for the module checksums and compression (default 0: one per processor)");
  build->add_option("--compress", compress,
                    "store every module as an LZ4 frame that the loader decodes as it places it: lz4 (level " +
                        std::to_string(bimg::lz4_level_default) +
                        ") or lz4:LEVEL (1-12); a module that does not shrink is stored as it is, and a manifest "
                        "module's own 'compress' wins (default: none)")
      ->type_name("lz4[:LEVEL]");
  build->add_option("--build-user", bo.user, "creation/modification user (default: $USER)");
  auto multi = [&](const char *flags, std::vector<std::string> &v, const char *help) {
    return build->add_option(flags, v, help)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  mo.o_kernel = multi("-k,--kernel", mo.kernel, "a kernel module (kind 1)");
  mo.o_pager = multi("-p,--pager,--root-pager", mo.pager, "a root pager module (kind 2)");
  mo.o_roottask = multi("-r,--roottask,--root-task", mo.roottask, "a root task module (kind 3)");
  mo.o_module = multi("-m,--module", mo.module, "a further module (kind 0)");
  mo.o_name = multi("--name", mo.name, "name of the module given last");
  mo.o_cmdline = multi("--cmdline", mo.cmdline, "command line of the module given last");
  add_sign_options(build, bo.sign);
  mo.o_attr = multi("--attr", mo.attr, "KEY=VALUE attribute of the module given last (nodes, reloc, ...)");
}

} // namespace

std::unique_ptr<Command> add_build_command(CLI::App &app) { return std::make_unique<Build_command>(app); }

} // namespace qvimage
