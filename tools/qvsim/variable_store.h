// The firmware's variable store in a file (qvsim --vars FILE), so that
// non-volatile variables last from one run to the next as on a board.
// Hosted code.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qvsim {

// Fills the firmware model's store from the file; a file that does not
// exist is an empty store. Throws bimg::Input_error (field "--vars") for a
// file that cannot be read or is not a store.
void load_variable_store(const std::string &path);
// Writes the non-volatile variables of the store to the file, replacing it
// whole (a temporary file renamed over it). Throws bimg::Input_error.
void save_variable_store(const std::string &path);

// The slots' try counts in the store (formats/boot_tries.h): slot name ->
// count, or null for a value that is not a count. Empty if there are none.
nlohmann::json try_counts();

}   // namespace qvsim
