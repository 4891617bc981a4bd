// The loader's own options, read from the loader command line of the boot
// image: "-noserial", "-wait", "-maxmem=", "-mem=", "-modaddr", "-presetmem=",
// and for boards nobody watches "-onfail=" (here) and "-tries=" with
// "-slot=" (loader/boot_tries.h).
#pragma once

#include <stdint.h>

// The first occurrence of option in cmdline that counts: one at the start
// of cmdline or right after a whitespace character. What follows the option
// text is not examined. nullptr if there is none or cmdline is null.
const char *find_option(const char *cmdline, const char *option);

// A number (strtoul, base 0) with an optional unit suffix "K"/"k", "M" or
// "G". *end receives the position after the number and its suffix.
// 0 on success, 1 on failure.
int parse_size(const char *text, uint64_t *value, const char **end);

// The RAM list's size limit from "-maxmem=" (decimal MiB); all ones without
// the option.
uint64_t maxmem_limit(const char *cmdline);

// Adds the region of every accepted "-mem=SIZE@ADDR" option to the RAM
// list; true if at least one was accepted.
bool add_mem_options(const char *cmdline);

// The module address: ram_base + the "-modaddr" value, or the platform's
// default, rounded up to a multiple of 4096.
uint64_t read_modaddr(const char *cmdline);

// "-presetmem=": true with the low 8 bits of its value in *byte.
bool read_presetmem(const char *cmdline, uint8_t *byte);

// "-noserial": console output off, kernel flag bit 2.
void apply_noserial(const char *cmdline);

// "-wait": wait for a key on the console.
void wait_option(const char *cmdline);

// "-onfail=exit" or "-onfail=reset": what a stop does from here on
// (loader/restart.h). Any other value is ignored with a warning.
void read_onfail(const char *cmdline);

// The length of the word at s: up to the first whitespace character or
// the end (the value of an option that takes a word).
int word_length(const char *s);

// Sets every byte of RAM that no region of the regions list covers.
void preset_free_ram(uint8_t byte);

// Sets the physical range [begin, end] (inclusive) to value, saying so.
// The byte type the presetting works in (named so in the assertion's
// function signature).
typedef uint8_t qv_uint8_t;
void verbose_memset(unsigned long begin, unsigned long end, qv_uint8_t value);
