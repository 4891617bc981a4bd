// The boards (boards/boards.h) as the tools name them: the values
// --platform takes, the lists their help texts and errors show. Hosted
// code.
#pragma once

#include <string>
#include <vector>

#include "boards/boards.h"

namespace qvtool {

// The board of that name, or null.
inline const boards::Board *find_board(const std::string &name) {
  for (const boards::Board *b : boards::all)
    if (name == b->name) return b;
  return nullptr;
}

inline std::vector<std::string> board_names() {
  std::vector<std::string> names;
  for (const boards::Board *b : boards::all) names.push_back(b->name);
  return names;
}

// "s32g, qemu-virt" (separator ", "), "s32g or qemu-virt" (" or ").
inline std::string board_names(const std::string &separator) {
  std::string s;
  for (const boards::Board *b : boards::all) s += (s.empty() ? "" : separator) + b->name;
  return s;
}

} // namespace qvtool
