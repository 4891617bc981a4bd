// The PCR values the loader's measurements leave, predicted from the boot
// image (hosted; qvimage pcrs, tests). The events come from the loader's
// own enumeration (boot_measurements.h); here they are hashed and
// replayed from the firmware's zero values.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "formats/boot_image_parse.h"
#include "formats/boot_measurements.h"

namespace bimg {

// A PCR bank: "sha1", "sha256", "sha384" or "sha512".
struct Bank {
  std::string name;
  uint16_t alg;   // the TPM algorithm identifier (tcg2::alg_*)
};
// The bank of that name; Input_error for any other name.
Bank pcr_bank(const std::string &name);

struct Predicted_event {
  measure::Subject subject;
  uint32_t pcr, type;
  int record, entry;                  // -1 for the loader command line
  std::string name;                   // the module's name, empty for the loader command line
  uint64_t size;                      // bytes measured
  std::vector<uint8_t> event_data;
  std::map<std::string, std::vector<uint8_t>> digests;   // per bank name
};

struct Pcr_prediction {
  std::vector<Predicted_event> events;   // in the order they are measured
  // bank name -> PCR index -> value after the events, from all zero
  std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> pcrs;
};

// Of the image's bytes as parse_image read them into img (img.bytes).
Pcr_prediction predict_pcrs(const Parsed_image &img, const std::vector<Bank> &banks);

// "EV_EVENT_TAG", "EV_IPL", or "0x..." for another type.
std::string event_type_name(uint32_t type);

} // namespace bimg
