// The MMU and caches of the direct entry.
//
// An earlier boot stage starts the loader with the MMU and the D-cache off
// (the AArch64 boot protocol): every access is then a Device access,
// uncached and aligned. As soon as the device tree is attached (and so
// checked), turn_on maps RAM as the tree's memory nodes give it Normal
// write-back cacheable and everything else Device memory (identity_map.h),
// turns MMU and caches on and selects the pair engine for memcpy, memmove
// and memset: RAM set-up, the module moves, the ELF loading and the
// presetting all run cached. The tables are zero data of the loader,
// inside its own ".bootstrap" region, so nothing is placed over them.
// turn_off, right before the jump, cleans the caches to the point of
// coherency and gives the kernel the state the protocol promises: MMU and
// D-cache off.
#pragma once

namespace direct_caches {

// The direct entry says so before anything else; under UEFI (firmware
// with the MMU and caches on already) turn_on then does nothing.
void entered_directly();
// With the attached tree (nullptr: none), once per direct entry: one line
// on the console says what happened. Without a tree, without RAM in it, or
// on a processor or exception level that cannot have this map, everything
// stays as it was and the loader runs uncached.
void turn_on(const void *fdt);
// Back to MMU and D-cache off, caches clean, the word engine selected.
// Nothing if turn_on did not turn them on (so also under UEFI).
void turn_off();

} // namespace direct_caches
