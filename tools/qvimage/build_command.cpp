#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "signing.h"

#include "formats/arm64_image.h"
#include "formats/boot_image.h"
#include "formats/boot_image_build.h"
#include "formats/format_error.h"

#include <cstdio>

namespace qvimage {

void report_error(const std::string &text) { std::fprintf(stderr, "qvimage: error: %s\n", text.c_str()); }

int run_build(const Build_options &o) {
  try {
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
    if (!o.payload_only && !stub) {
      report_error("no loader stub: give --stub FILE (or 'stub' in the manifest), or --payload-only");
      return exit_usage;
    }
    bimg::Payload_spec spec;
    spec.loader_cmdline = o.loader_cmdline ? *o.loader_cmdline
                          : m.loader_cmdline ? *m.loader_cmdline
                                             : default_loader_cmdline;
    Image_attr_options ao;
    if (auto p = pick(o.platform, m.platform))
      ao.platform = *p;
    ao.qemu_cmd = pick(o.qemu_cmd, m.qemu_cmd);
    if (auto u = pick(o.info_url, m.info_url))
      ao.info_url = *u;
    ao.host = o.host;
    ao.name = o.name;
    ao.user = o.user;
    spec.image_attrs = image_attributes(ao);

    std::vector<Module_input> inputs = m.modules;
    inputs.insert(inputs.end(), o.modules.begin(), o.modules.end());
    if (inputs.size() > bimg::max_modules)
      throw bimg::Input_error(std::to_string(inputs.size()) + " modules given; the loader takes at most " +
                              std::to_string(bimg::max_modules));
    for (const Module_input &in : inputs)
      spec.modules.push_back(load_module(in));

    std::vector<uint8_t> out;
    if (o.payload_only)
      out = bimg::build_payload(spec);
    else
      out = bimg::build_image(read_file(*stub), spec);
    // Last: the header's image size covers the boot image as well.
    if (arm64)
      arm64img::add_header(out, o.text_offset ? *o.text_offset : arm64img::default_text_offset);
    // The signature goes over the finished file.
    if (o.sign.wanted())
      sign_to_file(out, *output, o.sign);
    else
      write_file_atomic(*output, out);
    return exit_ok;
  } catch (const bimg::Input_error &e) {
    report_error(e.what());
    return exit_input;
  } catch (const Output_error &e) {
    report_error(e.what());
    return exit_output;
  } catch (const Signing_error &e) {
    report_error(e.what());
    return exit_signing;
  }
}

} // namespace qvimage
