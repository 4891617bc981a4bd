// The attribute block of the boot image (one for the image, one per module
// that has attributes): "ATTR", then entries of descriptor, key length,
// value length, key and value, ended by a descriptor with bit 7 clear.
// Freestanding and bounds-checked: the walk stops at the first byte that
// would lie outside the span it was given and says which part did.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/boot_image.h"

namespace bimg {

constexpr unsigned attr_magic_size = 4;

// Whether [p, p + size) begins with "ATTR".
inline bool has_attr_magic(const uint8_t *p, uint64_t size) {
  if (size < attr_magic_size) return false;
  for (unsigned i = 0; i < attr_magic_size; ++i)
    if (p[i] != uint8_t(attr_magic[i])) return false;
  return true;
}

enum class Attr_fault : uint8_t {
  None,
  Descriptor_outside,   // no end byte inside the span
  Lengths_outside,      // an entry's length fields run past the span
  Entry_outside,        // an entry's key or value runs past the span
};

// One entry; offsets from the start of the span.
struct Attr_entry {
  unsigned index;          // 0 for the first entry
  uint64_t at;             // its descriptor
  unsigned lengths_size;   // key-length and value-length fields together
  uint64_t key, key_len;
  uint64_t value, value_len;
};

// Walks the entries of a block whose first entry (the byte after "ATTR")
// is at offset first of [data, data + size).
class Attr_reader {
public:
  Attr_reader(const uint8_t *data, uint64_t size, uint64_t first) : data_(data), size_(size), pos_(first) {}

  // The next entry into *e; false at the end byte (then end() is one past
  // it) or on a fault (then fault() says which, and *e holds what was read
  // of the entry: index and descriptor offset, the lengths once read).
  bool next(Attr_entry *e) {
    if (done_) return false;
    *e = Attr_entry{count_, pos_, 0, 0, 0, 0, 0};
    if (pos_ >= size_) return stop(Attr_fault::Descriptor_outside);
    const uint8_t d = data_[pos_];
    if (!(d & attr_entry_follows)) {
      ++pos_;
      return stop(Attr_fault::None);
    }
    const unsigned kw = attr_len_width(d), vw = attr_len_width(uint8_t(d >> 2));
    e->lengths_size = kw + vw;
    if (size_ - pos_ - 1 < kw + vw) return stop(Attr_fault::Lengths_outside);
    e->key_len = read_len(data_ + pos_ + 1, kw);
    e->value_len = read_len(data_ + pos_ + 1 + kw, vw);
    e->key = pos_ + 1 + kw + vw;
    const uint64_t room = size_ - e->key;
    if (e->key_len > room || e->value_len > room - e->key_len) return stop(Attr_fault::Entry_outside);
    e->value = e->key + e->key_len;
    pos_ = e->value + e->value_len;
    ++count_;
    return true;
  }

  Attr_fault fault() const { return fault_; }
  // One past the end byte, once next has answered false without a fault.
  uint64_t end() const { return pos_; }

private:
  static uint64_t read_len(const uint8_t *p, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
  }
  bool stop(Attr_fault f) {
    fault_ = f;
    done_ = true;
    return false;
  }

  const uint8_t *data_;
  uint64_t size_;
  uint64_t pos_;
  unsigned count_ = 0;
  Attr_fault fault_ = Attr_fault::None;
  bool done_ = false;
};

// The value of the first entry whose key is key[0, key_len), in the block
// whose first entry is at offset first of [data, data + size). False if
// there is none before the end byte or a fault.
inline bool attr_lookup(const uint8_t *data, uint64_t size, uint64_t first, const char *key, uint64_t key_len,
                        const uint8_t **value, uint64_t *value_len) {
  Attr_reader r(data, size, first);
  Attr_entry e;
  while (r.next(&e)) {
    if (e.key_len != key_len) continue;
    uint64_t i = 0;
    while (i < key_len && data[e.key + i] == uint8_t(key[i])) ++i;
    if (i == key_len) {
      *value = data + e.value;
      *value_len = e.value_len;
      return true;
    }
  }
  return false;
}

}   // namespace bimg
