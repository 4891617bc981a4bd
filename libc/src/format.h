// The formatting engine behind the printf family: one pass over the format,
// every produced character handed to a sink.
#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace qvlibc {

struct Sink {
  void (*put)(Sink *self, const char *s, size_t n);
};

// Formats into sink; answers the number of characters produced.
int format(Sink *sink, const char *fmt, va_list ap);

} // namespace qvlibc
