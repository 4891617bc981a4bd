// What the loader measures into the TPM, in which order, with which event
// type and event data. One enumeration for the loader (which measures)
// and for qvimage (which predicts the PCR values), so the two cannot
// disagree. Freestanding: no allocation.
//
// Order: the contents of every image module into PCR 9, in the order of
// the module information block (kernel, root pager, root task, then the
// others); then into PCR 12 the loader command line followed by every
// module's command line, in the same order.
//   contents:      EV_EVENT_TAG, tag module_tag, tag data the module name
//   command lines: EV_IPL, event data the measured bytes themselves
// Names and command lines are measured without their terminating NUL.
#pragma once

#include <stdint.h>

#include "formats/mbi.h"
#include "formats/tcg2.h"

namespace measure {

constexpr uint32_t pcr_contents = 9;
constexpr uint32_t pcr_cmdlines = 12;
// The tag of a module-contents event ("QVMD" read as big-endian text).
constexpr uint32_t module_tag = 0x51564d44;

struct Bytes {
  const uint8_t *data;
  uint64_t size;
};

// The boot image as the measurements see it: the module records in index
// order, and the loader command line.
class Image_view {
public:
  virtual ~Image_view() {}
  virtual unsigned records() const = 0;
  virtual unsigned kind(unsigned record) const = 0;
  virtual Bytes contents(unsigned record) const = 0;
  virtual Bytes name(unsigned record) const = 0;      // without the NUL
  virtual Bytes cmdline(unsigned record) const = 0;   // without the NUL
  virtual Bytes loader_cmdline() const = 0;           // without the NUL
};

enum class Subject { contents, cmdline, loader_cmdline };

struct Event {
  Subject subject;
  uint32_t pcr;
  uint32_t type;
  int record;          // the module record; -1 for the loader command line
  int entry;           // its entry in the module information block; -1 likewise
  Bytes measured;      // the bytes that are hashed
  Bytes name;          // the module's name (empty for the loader command line)
  uint64_t data_size;  // the size of the event data
};

// The event data of e (e.data_size bytes) at out.
inline void write_event_data(const Event &e, uint8_t *out) {
  if (e.subject == Subject::contents) {
    fmt::wr32(out + tcg2::tag_off_id, module_tag);
    fmt::wr32(out + tcg2::tag_off_size, uint32_t(e.name.size));
    for (uint64_t i = 0; i < e.name.size; ++i) out[tcg2::tag_off_data + i] = e.name.data[i];
  } else {
    for (uint64_t i = 0; i < e.measured.size; ++i) out[i] = e.measured.data[i];
  }
}

// visit(const Event &) for every measurement, in the order they are made.
template <class Visit>
void for_each_event(const Image_view &img, Visit visit) {
  const unsigned n = img.records();
  auto kind_of = [&](unsigned r) { return img.kind(r); };
  mbi::for_each_record_in_entry_order(n, kind_of, [&](unsigned r, unsigned entry) {
    const Bytes name = img.name(r);
    visit(Event{Subject::contents, pcr_contents, tcg2::ev_event_tag, int(r), int(entry), img.contents(r), name,
                tcg2::tag_off_data + name.size});
  });
  const Bytes loader = img.loader_cmdline();
  visit(Event{Subject::loader_cmdline, pcr_cmdlines, tcg2::ev_ipl, -1, -1, loader, Bytes{nullptr, 0}, loader.size});
  mbi::for_each_record_in_entry_order(n, kind_of, [&](unsigned r, unsigned entry) {
    const Bytes cmd = img.cmdline(r);
    visit(Event{Subject::cmdline, pcr_cmdlines, tcg2::ev_ipl, int(r), int(entry), cmd, img.name(r), cmd.size});
  });
}

} // namespace measure
