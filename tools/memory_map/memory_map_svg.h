// The physical memory map after the hand-off, drawn as SVG from a qvsim
// report: RAM banks, the firmware's ranges, the loader, the programs'
// segments, the modules, the module information block, info pages and
// options records, and the free gaps. One row per range, in address order,
// labelled; rows are to scale where that keeps them readable, and a huge
// range is drawn broken with its size written out. Hosted code.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qvmap {

// The SVG document; std::invalid_argument for a report without "ram".
std::string memory_map_svg(const nlohmann::json &report);

} // namespace qvmap
