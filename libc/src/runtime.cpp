// Runs the constructors of the loader's static objects. The firmware's
// loader (and the direct entry) does not, so both entries call this first.

#include "qvlibc/runtime.h"

void run_static_constructors() {
  Ctor_table tables[3] = {};
  static_constructor_tables(tables);
  for (const Ctor_table &t : tables)
    for (Ctor_fn const *f = t.begin; f && f < t.end; ++f)
      if (*f) (*f)();
}

#if !defined(QV_HOST)
#include <stddef.h>

#include "qvlibc/fatal.h"

// The deleting destructors of classes with virtual destructors refer to
// operator delete. The loader has no heap and never deletes an object, so
// reaching one is a fault.
void operator delete(void *, size_t) noexcept { panic("operator delete without a heap"); }
void operator delete(void *) noexcept { panic("operator delete without a heap"); }
#endif
