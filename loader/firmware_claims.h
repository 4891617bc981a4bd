// Claiming the memory the boot placed from the firmware, before the kernel
// starts with the firmware's boot services still running.
#pragma once

class Dt;

// Claims from the firmware, with AllocatePages at their addresses, the
// pages of every Kern, Vigil0 and Root region of the regions list:
// program segments as EfiLoaderCode, everything else (modules, module
// information block, tree) as EfiLoaderData. Pages the loader owns already
// need no claim, nor does the region exactly over the tree of
// firmware_tree when one is attached there (a tree the firmware passed on,
// in memory it keeps). Panics if the firmware refuses a page; does nothing
// at the direct entry or without boot services.
void claim_placed_memory(const Dt *firmware_tree = nullptr);
