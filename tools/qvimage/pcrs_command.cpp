// pcrs: the PCR 9 and PCR 12 values the loader's measurements leave, the
// events in the order the loader makes them, and the digest the firmware
// itself measures into PCR 4 for the EFI file.
#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "file_io.h"
#include "json_output.h"

#include "formats/boot_image_parse.h"
#include "formats/format_error.h"
#include "formats/pcr_prediction.h"
#include "formats/pe_signature.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

namespace qvimage {

namespace {

// Splits at commas and keeps the order given, which is also the order of the output: "sha1,sha384"
// gives two banks, sha1 first. An empty list yields no name at all and is refused below; a
// trailing comma adds nothing, but an empty name between two commas does go to pcr_bank.
std::vector<bimg::Bank> parse_banks(const std::string &list) {
  std::vector<bimg::Bank> banks;
  std::stringstream in(list);
  std::string name;
  while (std::getline(in, name, ','))
    banks.push_back(bimg::pcr_bank(name));
  if (banks.empty()) throw bimg::Input_error("no PCR bank given");
  return banks;
}

// These words are the values of "subject" in the JSON output, so changing one changes what scripts
// read. The switch has no default, which lets a compiler warn when a new subject is left out.
const char *subject_name(measure::Subject s) {
  switch (s) {
  case measure::Subject::contents: return "contents";
  case measure::Subject::cmdline: return "cmdline";
  case measure::Subject::loader_cmdline: return "loader_cmdline";
  }
  return "?";
}

// The loader's command line is handled first because its event need not belong to a module: a
// negative record turned into size_t would index far outside img.modules. For the other subjects
// record must be a valid index.
std::string describe(const bimg::Predicted_event &e, const bimg::Parsed_image &img) {
  if (e.subject == measure::Subject::loader_cmdline) return "loader command line \"" + printable(img.loader_cmdline) + "\"";
  const bimg::Parsed_module &m = img.modules[size_t(e.record)];
  std::string who = "module " + std::to_string(e.record) + " '" + printable(e.name) + "' (" + bimg::kind_name(m.kind) + ")";
  if (e.subject == measure::Subject::contents) return "contents of " + who + ", " + std::to_string(e.size) + " bytes";
  return "command line of " + who + " \"" + printable(m.cmdline) + "\"";
}

} // namespace

// Works in stages, each with its own exit code: the bank list (usage), opening the file (input),
// parsing and predicting (damaged). Output starts only once everything is computed, so a failure
// caught here leaves no half-written report.
int run_pcrs(const std::string &path, const std::string &bank_list, bool json) {
  std::vector<bimg::Bank> banks;
  Mapped_file map;
  try {
    // Checked before the file is touched, so a wrong bank name is a usage error even if the image
    // is missing too.
    banks = parse_banks(bank_list);
  } catch (const bimg::Input_error &e) {
    report_error(e.what());
    return exit_usage;
  }
  // An image that cannot be read is bad input, as for inspect and verify.
  try {
    // Assigned to a variable declared outside the try, because the mapping must still be there
    // when the next stage reads from it.
    map = Mapped_file(path);
  } catch (const bimg::Input_error &e) {
    report_error(e.what());
    if (json)
      print_json(error_json(path, e));
    return exit_input;
  }
  bimg::Parsed_image img;
  bimg::Pcr_prediction p;
  std::map<std::string, std::vector<uint8_t>> pcr4;
  try {
    // Parsing can succeed and still leave a load_fault in the result. Throwing that inside this
    // try stops before predict_pcrs, which would otherwise compute values for an image that is not
    // loaded.
    img = bimg::parse_image(map.data(), map.size());
    // No firmware loads it: there are no measurements to predict.
    if (img.load_fault) throw *img.load_fault;
    p = bimg::predict_pcrs(img, banks);
    if (img.is_pe) {
      // authenticode_digest takes a vector, so the whole mapped file is copied once, ahead of the
      // loop, and shared by all banks.
      const std::vector<uint8_t> file(map.data(), map.data() + map.size());
      for (const bimg::Bank &b : banks) pcr4[b.name] = pe::authenticode_digest(file, b.name);
    }
  } catch (const bimg::Damaged_image &e) {
    report_error("damaged image '" + path + "': " + e.what());
    if (json)
      print_json(error_json(path, e));
    return exit_damaged;
  }

  if (json) {
    using J = nlohmann::ordered_json;
    // An ordered_json keeps its keys as they are inserted: the order of the assignments below is
    // the order in the output.
    J j;
    j["file"] = path;
    J jb = J::array();
    for (const bimg::Bank &b : banks) jb.push_back(b.name);
    j["banks"] = jb;
    // JSON keys are strings, so PCR 9 becomes "9". A bank's object appears with its first value.
    J pcrs = J::object();
    for (const bimg::Bank &b : banks)
      for (const auto &v : p.pcrs[b.name]) pcrs[b.name][std::to_string(v.first)] = hex_bytes(v.second);
    j["pcrs"] = pcrs;
    // The key is left out entirely for an image that is no PE file, rather than set to null.
    if (img.is_pe) {
      J a = J::object();
      for (const bimg::Bank &b : banks) a[b.name] = hex_bytes(pcr4[b.name]);
      j["pcr4_authenticode_digest"] = a;
    }
    J events = J::array();
    for (const bimg::Predicted_event &e : p.events) {
      J je;
      je["pcr"] = e.pcr;
      je["type"] = bimg::event_type_name(e.type);
      je["type_value"] = e.type;
      je["subject"] = subject_name(e.subject);
      // A default J is null. A negative record or entry means there is none, while 0 is a real
      // index: record -1 prints null, record 0 prints 0. The name depends on record in the same
      // way.
      je["module"] = e.record < 0 ? J() : J(e.record);
      je["entry"] = e.entry < 0 ? J() : J(e.entry);
      je["name"] = e.record < 0 ? J() : J(e.name);
      je["size"] = e.size;
      je["event_data"] = hex_bytes(e.event_data);
      J d = J::object();
      // at() throws if a bank has no digest instead of adding an empty one; the events were
      // predicted for this same list of banks.
      for (const bimg::Bank &b : banks) d[b.name] = hex_bytes(e.digests.at(b.name));
      je["digests"] = d;
      events.push_back(je);
    }
    j["events"] = events;
    print_json(j);
    return exit_ok;
  }

  std::printf("PCR values after the loader's measurements (starting from zero):\n");
  // The width of 6 lines "sha1" up with "sha256" and the other names.
  for (const bimg::Bank &b : banks)
    for (const auto &v : p.pcrs[b.name])
      std::printf("  %-6s PCR %-2u %s\n", b.name.c_str(), v.first, hex_bytes(v.second).c_str());
  if (img.is_pe) {
    std::printf("PCR 4 event digest of the EFI file (Authenticode; measured by the firmware itself):\n");
    for (const bimg::Bank &b : banks) std::printf("  %-6s %s\n", b.name.c_str(), hex_bytes(pcr4[b.name]).c_str());
  }
  std::printf("Events, in the order the loader measures them:\n");
  unsigned n = 0;
  for (const bimg::Predicted_event &e : p.events) {
    std::printf("  %2u  PCR %-2u %-12s %s\n", ++n, e.pcr, bimg::event_type_name(e.type).c_str(),
                describe(e, img).c_str());
    for (const bimg::Bank &b : banks)
      std::printf("        %-6s %s\n", b.name.c_str(), hex_bytes(e.digests.at(b.name)).c_str());
  }
  return exit_ok;
}

namespace {

// Ties the options to run_pcrs. CLI11 holds references to the fields and writes them while it
// parses, so the object has to stay at its address until then; run() reads them afterwards.
class Pcrs_command : public Command {
public:
  explicit Pcrs_command(CLI::App &app) {
    cli = app.add_subcommand(
        "pcrs", "Predict the PCR 9 and PCR 12 values the loader's TPM measurements leave, and list the events");
    cli->add_option("IMAGE", image, "loader file or payload")->required();
    cli->add_option("--bank", banks, "PCR banks, comma-separated: sha1, sha256, sha384, sha512 (default sha256)");
    cli->add_flag("--json", json, "print JSON");
    cli->footer(
        "The values start from the firmware's zero values of PCR 9 and PCR 12. For a\n"
        "loader file the Authenticode digest of the file is shown as well: the event\n"
        "digest with which the firmware measures the file into PCR 4 before starting it.\n\n" +
        std::string(exit_codes_help));
  }
  int run() override { return run_pcrs(image, banks, json); }

private:
  std::string image;
  // Stays as it is when --bank is not given. The option's help text repeats this default in words,
  // so change both together.
  std::string banks = "sha256";
  bool json = false;
};

} // namespace

std::unique_ptr<Command> add_pcrs_command(CLI::App &app) { return std::make_unique<Pcrs_command>(app); }

} // namespace qvimage
