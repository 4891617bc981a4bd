// Key/value lookup in a module's attribute block.
#pragma once

#include <stddef.h>
#include <stdint.h>

// attrs points at the first entry (the byte after "ATTR"). The first entry
// whose key is exactly key[0..key_len) is taken: *value and *value_len
// receive its value (not terminated). False if there is no such entry or
// attrs is null.
bool attr_find(const uint8_t *attrs, const char *key, size_t key_len, const uint8_t **value,
               uint64_t *value_len);
