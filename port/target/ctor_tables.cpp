// The three static-constructor tables, bounded by qvboot.lds.
#include "qvlibc/runtime.h"

extern "C" {
extern Ctor_fn const __preinit_array_start[], __preinit_array_end[];
extern Ctor_fn const __init_array_start[], __init_array_end[];
extern Ctor_fn const __ctors_start[], __ctors_end[];
}

// Fills the caller's three slots in the order preinit, init, ctors, each with the addresses of a
// start and an end symbol; nothing is run here.
void static_constructor_tables(Ctor_table tables[3]) {
  tables[0] = {__preinit_array_start, __preinit_array_end};
  tables[1] = {__init_array_start, __init_array_end};
  tables[2] = {__ctors_start, __ctors_end};
}
