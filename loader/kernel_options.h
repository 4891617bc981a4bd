// The kernel options record: finding a node's record in the loaded kernel
// and translating the kernel command line into it.
#pragma once

#include <stdint.h>

#include "boards/board.h"
#include "formats/kernel_options.h"
#include "formats/kip.h"
#include "loader/boot_modules.h"

// The node's record (a loader pointer), checked for magic and version.
// Fatal if there is none.
Kernel_options *find_kernel_options(const Module &kernel, uint64_t offset, unsigned node,
                                    qv_kernel_info_t *kip);

// Flag and value options, " -qmon_cmd", and the warning about the console
// options that moved to the loader.
void apply_kernel_cmdline(const char *cmdline, Kernel_options *opts);

// Fills the "utest_opts=" feature strings of the page from "-utest_opts=".
void fill_feature_placeholders(const char *cmdline, qv_kernel_info_t *kip);

// The kernel's console (kernel_uart, bytes 8-27 of its description; bytes
// 0-7 are not the platform's to write) as the board's UART, with the flags
// that go with it.
void describe_kernel_console(const boards::Uart &uart);
