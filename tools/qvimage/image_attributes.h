// The image-level attribute block ("qvi:" keys) of a built image.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "boards/s32g.h"
#include "formats/boot_image_build.h"

namespace qvimage {

struct Image_attr_options {
  std::string platform = boards::s32g::name;   // a board's (boards/boards.h)
  std::optional<std::string> qemu_cmd;
  std::string info_url;
  std::optional<std::string> host, name, user;
  std::optional<long long> date_epoch;   // over $SOURCE_DATE_EPOCH
};

// RAM base the image records for a platform; Input_error for an unknown one.
std::string rambase_for(const std::string &platform);

// "2024-08-24 16:50:38 UTC+0000": epoch (or SOURCE_DATE_EPOCH) in UTC if
// set, otherwise the local time now.
std::string date_text(std::optional<long long> epoch = std::nullopt);

// The 14 entries in their fixed order.
std::vector<bimg::Attr> image_attributes(const Image_attr_options &o);

} // namespace qvimage
