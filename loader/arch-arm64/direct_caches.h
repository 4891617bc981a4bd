// The MMU and caches of the direct entry.
//
// An earlier boot stage starts the loader with the MMU and the D-cache off
// (the AArch64 boot protocol): every access is then a Device access,
// uncached and aligned. As soon as RAM is known (from the tree's memory
// nodes, or from "-mem="), turn_on maps that RAM Normal write-back
// cacheable and everything else Device memory (identity_map.h), turns MMU
// and caches on and selects the pair engine for memcpy, memmove and
// memset: the placement and moves of the modules, the ELF loading and the
// presetting all run cached. The tables are zero data of the loader,
// inside its own ".bootstrap" region, so nothing is placed over them.
// turn_off, right before the jump, cleans the caches to the point of
// coherency and gives the kernel the state the protocol promises: MMU and
// D-cache off.
#pragma once

class Region_list;

namespace direct_caches {

// Each entry says which it is before anything else: the direct entry
// (true) or UEFI (false: the firmware has the MMU and caches on already,
// and turn_on does nothing).
void set_entry(bool direct);
// With the RAM list, once per direct entry; silent when the caches go on.
// Without RAM, or with RAM or a processor or exception level that cannot
// have this map, everything stays as it was, the loader runs uncached, and
// one line on the console says why.
void turn_on(const Region_list &ram);
// Back to MMU and D-cache off, caches clean, the word engine selected.
// Nothing if turn_on did not turn them on (so also under UEFI).
void turn_off();

} // namespace direct_caches
