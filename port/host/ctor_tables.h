// The static constructor tables of the host build: three empty tables unless
// a test installs its own. Hosted code.
#pragma once

#include "libc/include/qvlibc/runtime.h"

namespace sim {
// Copies the three table descriptions (the arrays they point to must live
// as long as they are used). nullptr restores three empty tables.
void set_static_constructor_tables(const Ctor_table *tables);
} // namespace sim
