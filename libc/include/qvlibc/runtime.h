// Runtime support for static objects with constructors.
#pragma once

// Walks the three link-time constructor tables (.preinit_array, .init_array,
// .ctors order) from lowest to highest entry, calling every non-null entry.
void run_static_constructors();

// The tables as the port provides them (target: linker symbols; host: a
// table a test may install). Each is [begin, end).
using Ctor_fn = void (*)();
struct Ctor_table { Ctor_fn const *begin; Ctor_fn const *end; };
void static_constructor_tables(Ctor_table tables[3]);
