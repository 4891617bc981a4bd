// JSON on stdout as every --json of qvimage writes it, and the object a
// --json command prints when it cannot read its image.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "formats/format_error.h"

namespace qvimage {

// Two-space indents, one line at the end. Texts from an image (module
// names, command lines, attributes) may hold any byte but NUL: bytes that
// are no UTF-8 become U+FFFD, as JSON can hold nothing else.
void print_json(const nlohmann::ordered_json &j);

// {"file", "ok": false, "error": the message, "field" and "offset" (a
// "0x..." string) where the fault names them, else null}.
nlohmann::ordered_json error_json(const std::string &path, const bimg::Format_error &e);

}   // namespace qvimage
