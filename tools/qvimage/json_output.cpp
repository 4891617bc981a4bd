/*
 * Serialises JSON values to stdout and turns a Format_error into such a value, whose keys print in
 * the order they are assigned here.
 */
#include "json_output.h"

#include <cstdio>

namespace qvimage {

void print_json(const nlohmann::ordered_json &j) {
  // Without the replace handler, dump throws on invalid UTF-8.
  const std::string text = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
}

nlohmann::ordered_json error_json(const std::string &path, const bimg::Format_error &e) {
  using J = nlohmann::ordered_json;
  J j;
  j["file"] = path;
  j["ok"] = false;
  j["error"] = e.what();
  j["field"] = e.field().empty() ? J() : J(e.field());
  j["offset"] = e.has_offset() ? J(bimg::hex(e.offset())) : J();
  return j;
}

}   // namespace qvimage
