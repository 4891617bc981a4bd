// What the fuzz targets on the board's own binary share: the S32G loader
// stub the build made (build/s32g/qvboot.efi), one exec engine reused for
// every input (the machine set up anew and the image placed afresh each
// time, as qvsim does), coverage from the binary's own basic blocks, an
// instruction budget as the hang detector, and the judgement of the end.
//
// No finding: the kernel entered at its entry address, or a stop on the
// restart path (the loader's message, then "Key press reboots...", the
// reset or the return to the firmware). Every other end is a finding and
// aborts, after printing the qvsim command line that shows it again: an
// exception the loader took, an access outside simulated RAM and devices
// (except where a memory node, a "-mem=" option or the tree's header
// told the loader there is memory),
// execution that left the loader anywhere but at the kernel entry, the
// budget used up (a hang), a wait nothing wakes, an engine error.
//
// Coverage: a block probe counts each block the loader's code begins in
// libFuzzer's extra counters (one counter per instruction word of the
// code), and the host code's own counters are cleared after every input,
// so the fuzzer is guided by the AArch64 code alone.
//
// Hosted code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzz_exec {

// Instructions one input may run before its run counts as a hang: some
// ten times what the heaviest boot of the simulated machine (512 MiB,
// every byte preset) needs.
constexpr uint64_t budget = 200000000;

// The simulated board: one key queued on the console (for "-wait"); under
// UEFI 512 MiB of RAM at 0x80000000 (which bounds what "-presetmem=" of a
// payload costs) and the image at 0x90000000; through the direct entry
// the S32G's two banks, 2 GiB at 0x80000000 and 1 GiB at 0x880000000, the
// image where its arm64 header asks, and the tree at 0x8f000000.
constexpr uint64_t tree_addr = 0x8f000000;

// The build's S32G loader stub, or the file QV_FUZZ_STUB names (aborts
// when it is not there).
const std::vector<uint8_t> &stub();

// Boots image (a PE file) under UEFI, or with a tree through the direct
// entry with the tree at tree_addr, and aborts on a finding. what names
// the target in the report. An image or tree qvsim refuses as input is
// no finding (the board would not run it either).
void boot(const char *what, const std::vector<uint8_t> &image, const uint8_t *tree = nullptr, size_t tree_size = 0);

} // namespace fuzz_exec
