// The loader's boot record (formats/boot_record.h): where the loader keeps
// its region lists and where its restart path begins, published in its own
// initialised data. The exec engine finds it in memory by its marker; the
// loader built for the host hands it out here, so that both read it alike.
#pragma once

#include <stdint.h>

// The record's bytes, for formats/boot_record.h's reader.
const uint8_t *boot_record_bytes();
