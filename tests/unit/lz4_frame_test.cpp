// The LZ4 frame decoder (the loader's, with its copy engine, and the
// tools', with the host's copies) against liblz4: frames liblz4 makes and
// frames made sequence by sequence decode to liblz4's bytes; damaged
// frames are refused with the fault and the offset that name the damage,
// never touching a byte outside the destination.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "formats/lz4_codec.h"
#include "formats/xxhash32.h"
#include "tests/support/lz4_writer.h"

#include "loader/module_decode.h"
#include "qvlibc/copy_engine.h"

namespace {

using lz4::Fault;
using lz4w::Bytes;

// Deterministic, so each run tests the same frames. The word is picked from the upper bits of the
// generator's state, as the low bits of such a generator repeat after short periods. About every
// fifth word is followed by a raw byte, which breaks up the matches. The final resize cuts the
// last word to reach exactly n bytes.
Bytes text(size_t n) {
  // Words and numbers with some variety: matches of every length and offset.
  static const char *const words[] = {"module", "kernel", " ",      "vigil0", "orvane",
                                      "\n",     "root",   "0x4000", "page"};
  Bytes b;
  uint32_t x = 7;
  while (b.size() < n) {
    x = x * 1103515245u + 12345u;
    const char *w = words[(x >> 16) % 9];
    b.insert(b.end(), w, w + strlen(w));
    if ((x >> 8) % 5 == 0) b.push_back(uint8_t(x >> 3));
  }
  b.resize(n);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes rep(uint8_t v, size_t n) { return Bytes(n, v); }

// The bytes a match appends: m bytes from off back, byte by byte.
void expand(Bytes &out, unsigned off, size_t m) {
  // The size grows with each push, so the source moves along and may run into bytes this same
  // match has written: "ab" with off 2 and m 5 becomes "abababa". A block copy would get such
  // overlaps wrong. off must lie between 1 and the current size.
  for (size_t i = 0; i < m; ++i) out.push_back(out[out.size() - off]);
}

using Decoder = std::function<lz4::Result(const uint8_t *, uint64_t, uint8_t *, uint64_t, lz4::Mode)>;

// Gives the three decoders one signature (frame and its size, destination and its size, mode), so
// each test can loop over them and name the one that failed.
struct Engine {
  const char *name;
  Decoder decode;
};

const Engine engines[] = {
    // The loader's decoder with each copy engine (on AArch64 the word
    // engine allows no misaligned access: no whole chunks, no SIMD).
    {"loader, pair engine",
     [](const uint8_t *f, uint64_t n, uint8_t *d, uint64_t dn, lz4::Mode m) {
       // The choice of copy engine is global state that outlasts the call, so it is made right
       // before each decode and does not depend on which engine ran last.
       qvlibc::select_copy_engine(qvlibc::Copy_engine::pair);
       return decode_lz4(f, n, d, dn, m);
     }},
    {"loader, word engine",
     [](const uint8_t *f, uint64_t n, uint8_t *d, uint64_t dn, lz4::Mode m) {
       qvlibc::select_copy_engine(qvlibc::Copy_engine::word);
       const lz4::Result r = decode_lz4(f, n, d, dn, m);
       // Goes back to the pair engine after the result is taken, so that code running later does
       // not inherit the word engine.
       qvlibc::select_copy_engine(qvlibc::Copy_engine::pair);
       return r;
     }},
    {"host",
     [](const uint8_t *f, uint64_t n, uint8_t *d, uint64_t dn, lz4::Mode m) {
       return bimg::lz4_decode(f, n, d, dn, m);
     }},
};

constexpr size_t guard = 64;
constexpr uint8_t guard_byte = 0xe5;

// Decodes frame (in a buffer of exactly its size) to a destination of
// dst_size bytes between guard bytes; the guards must stay as they were.
lz4::Result run(const Engine &e, const Bytes &frame, size_t dst_size, Bytes *out,
                lz4::Mode mode = lz4::Mode::Whole) {
  // A fresh copy leaves no further frame bytes behind the end, so a memory checker can notice a
  // read past it. For an empty frame the data pointer may be null, with a size of 0.
  Bytes f(frame);
  Bytes buf(guard + dst_size + guard, guard_byte);
  const lz4::Result r = e.decode(f.data(), f.size(), buf.data() + guard, dst_size, mode);
  for (size_t i = 0; i < guard; ++i) {
    EXPECT_EQ(buf[i], guard_byte) << "written before the destination at -" << guard - i;
    EXPECT_EQ(buf[guard + dst_size + i], guard_byte) << "written after the destination at +" << i;
  }
  // The minimum keeps a result that claims more than dst_size from pulling guard bytes into out.
  // Otherwise out has exactly the length the decoder reported, so comparing it with the expected
  // bytes checks the length too.
  if (out) out->assign(buf.begin() + guard, buf.begin() + guard + std::min<size_t>(r.decoded, dst_size));
  return r;
}

// An entry is a recipe: the frame is built only when a test calls make. The name is a borrowed
// pointer and has to outlive the entry.
struct Good {
  const char *name;
  std::function<Bytes(Bytes *content)> make;   // the frame; *content what it holds
};

// The code sets the block maximum to 2^(2 * code + 8) bytes: 64 KiB for 4, 256 KiB for 5, 4 MiB
// for 7. The defaults give linked 64 KiB blocks without block checksums or a content size.
lz4w::Descriptor desc(unsigned code = 4, bool independent = false, bool block_checksum = false,
                      bool content_size = false) {
  lz4w::Descriptor d;
  d.block_code = code;
  d.independent = independent;
  d.block_checksum = block_checksum;
  d.content_size = content_size;
  return d;
}

Good liblz4(const char *name, Bytes data, lz4w::Descriptor d, int level = 9) {
  return {name, [=](Bytes *content) {
            *content = data;
            return lz4w::compress(data, d, level);
          }};
}

// A hand-made block of the given sequences in a frame.
Good made(const char *name, std::function<void(lz4w::Block &, Bytes &)> body, lz4w::Descriptor d = desc()) {
  // The body writes the sequences into b and, in step with them, the bytes they stand for into the
  // content. It may append, so the content is cleared first. The content then goes to end() for
  // the frame's checksum, which means a slip in either half shows up when liblz4 decodes the
  // frame.
  return {name, [=](Bytes *content) {
            lz4w::Block b;
            content->clear();
            body(b, *content);
            return lz4w::Frame(d).block(b.bytes()).end(*content);
          }};
}

std::vector<Good> good_frames() {
  std::vector<Good> g;
  g.push_back(liblz4("empty", {}, desc()));
  g.push_back(liblz4("one byte", {0x5a}, desc()));
  g.push_back(liblz4("incompressible 100 KiB", lz4w::noise(100 << 10), desc()));
  g.push_back(liblz4("1 MiB of zeros", rep(0, 1 << 20), desc(5)));
  g.push_back(liblz4("text, fast level", text(300 << 10), desc(), 1));
  g.push_back(liblz4("text, highest level", text(300 << 10), desc(), 12));
  // All 16 combinations of block maximum, linking and block checksums.
  for (unsigned code = 4; code <= 7; ++code)
    for (int indep = 0; indep < 2; ++indep)
      for (int bsum = 0; bsum < 2; ++bsum) {
        static std::vector<std::string> names;
        names.push_back("blocks of code " + std::to_string(code) + (indep ? ", independent" : ", linked") +
                        (bsum ? ", block checksums" : "") + ", content size");
        // A block and a quarter: two blocks, the second linked to the first.
        const size_t max = size_t(1) << (2 * code + 8);
        g.push_back(liblz4(names.back().c_str(), text(max + max / 4), desc(code, indep, bsum, true), 1));
      }
  g.push_back(made("match lengths 4 to 300", [](lz4w::Block &b, Bytes &c) {
    const Bytes lit = lz4w::noise(16, 3);
    // 4 is the shortest match the format knows. Up to 18 the length fits in the token, from 19 on
    // it takes an extra byte and from 274 on a second one. With the offset fixed at 16, each match
    // starts at the literals just written and overlaps itself once it is longer than 16. In all
    // this makes 49903 bytes, which fits in one 64 KiB block.
    for (size_t m = 4; m <= 300; ++m) {
      b.seq(lit, 16, m);
      c.insert(c.end(), lit.begin(), lit.end());
      expand(c, 16, m);
    }
    const Bytes tail = lz4w::noise(7, 4);
    b.last(tail);
    c.insert(c.end(), tail.begin(), tail.end());
  }));
  g.push_back(made(
      "match length 70000",
      [](lz4w::Block &b, Bytes &c) {
        c = lz4w::noise(32, 5);
        // 70000 - 4 - 15 = 69981 is written as 274 bytes of 255 and one of 111, a long run of
        // length bytes to add up. The output of 70044 bytes is more than 64 KiB, hence block code
        // 5.
        b.seq(c, 32, 70000);
        expand(c, 32, 70000);
        const Bytes tail = lz4w::noise(12, 6);
        b.last(tail);
        c.insert(c.end(), tail.begin(), tail.end());
      },
      desc(5)));
  g.push_back(made("literal lengths 0 to 600", [](lz4w::Block &b, Bytes &c) {
    c = lz4w::noise(8, 7);
    // Puts 12 bytes in place first, so that the sequence without literals that opens the loop has
    // something 5 bytes back to copy.
    b.seq(c, 8, 4);
    expand(c, 8, 4);
    // Each length up to 40, then steps of 37 up to 595. This passes 15, where the literal length
    // outgrows the token, and goes from 262 to 299 across 270, where it needs a second extra byte.
    for (size_t l = 0; l <= 600; l += (l < 40 ? 1 : 37)) {
      const Bytes lit = lz4w::noise(l, uint32_t(l + 9));
      b.seq(lit, 5, 6);
      c.insert(c.end(), lit.begin(), lit.end());
      expand(c, 5, 6);
    }
    const Bytes tail = lz4w::noise(300, 8);
    b.last(tail);
    c.insert(c.end(), tail.begin(), tail.end());
  }));
  g.push_back(made("offsets 1 to 16, short and long matches", [](lz4w::Block &b, Bytes &c) {
    c = lz4w::noise(16, 11);
    // Leaves 20 bytes of output, enough for the largest offset below even when no literals come
    // first.
    b.seq(c, 16, 4);
    expand(c, 16, 4);
    for (unsigned off = 1; off <= 16; ++off)
      for (size_t m : {4, 7, 16, 17, 31, 33, 100, 1000}) {
        // Between 0 and 4 literals, none for offsets 5, 10 and 15, so matches start at changing
        // alignments and sometimes directly behind the match before.
        const Bytes lit = lz4w::noise(off % 5, off);
        b.seq(lit, off, m);
        c.insert(c.end(), lit.begin(), lit.end());
        expand(c, off, m);
      }
    // Five literals are the fewest that may end a block after a match.
    const Bytes tail = lz4w::noise(5, 12);
    b.last(tail);
    c.insert(c.end(), tail.begin(), tail.end());
  }));
  g.push_back(made(
      "offset 65535",
      [](lz4w::Block &b, Bytes &c) {
        c = lz4w::noise(65535 + 100, 13);
        // 65535 is the largest offset its 16-bit field can hold. After 65635 literals the match
        // copies from index 100. The literals alone exceed 64 KiB, so the frame uses code 5.
        b.seq(c, 65535, 40);
        expand(c, 65535, 40);
        const Bytes tail = lz4w::noise(20, 14);
        b.last(tail);
        c.insert(c.end(), tail.begin(), tail.end());
      },
      desc(5)));
  g.push_back({"linked blocks: a match into the block before, a stored block between", [](Bytes *content) {
                 const Bytes a = lz4w::noise(1000, 15), s = lz4w::noise(300, 16), t = lz4w::noise(10, 17);
                 lz4w::Block b1, b2;
                 b1.last(a);
                 // The match opens its block without literals. At position 1300 an offset of 1200
                 // leads to index 100, so all 64 bytes come from the first block, reached across
                 // the 300 stored ones.
                 b2.seq({}, 1200, 64).last(t);
                 Bytes c = cat({a, s});
                 expand(c, 1200, 64);
                 c.insert(c.end(), t.begin(), t.end());
                 *content = c;
                 return lz4w::Frame(desc()).block(b1.bytes()).block(s, true).block(b2.bytes()).end(c);
               }});
  g.push_back({"a dictionary id (no dictionary used)", [](Bytes *content) {
                 lz4w::Descriptor d = desc();
                 // The id adds 4 bytes to the header, which moves the header checksum and the
                 // first block.
                 d.dict_id = true;
                 *content = text(5000);
                 lz4w::Block b;
                 b.last(*content);
                 return lz4w::Frame(d).block(b.bytes()).end(*content);
               }});
  g.push_back({"a content size of 0 (unknown, as liblz4 reads it)", [](Bytes *content) {
                 lz4w::Descriptor d = desc();
                 d.content_size = true;
                 // The header says 0 although 3000 bytes follow; taken literally it would make the
                 // decoder refuse a good frame.
                 d.content_size_value = 0;
                 *content = text(3000);
                 lz4w::Block b;
                 b.last(*content);
                 return lz4w::Frame(d).block(b.bytes()).end(*content);
               }});
  g.push_back({"no content checksum", [](Bytes *content) {
                 lz4w::Descriptor d = desc();
                 d.content_checksum = false;
                 *content = text(70000);
                 return lz4w::compress(*content, d, 9);
               }});
  return g;
}

TEST(Lz4_frame, decodes_what_liblz4_decodes) {
  for (const Good &g : good_frames()) {
    Bytes content;
    const Bytes frame = g.make(&content);
    Bytes ref;
    std::string why;
    // The fixtures are checked against liblz4 before any decoder under test runs, so a mistake in
    // a hand-made frame is reported as such and not as a decoder fault.
    ASSERT_TRUE(lz4w::reference_decode(frame, &ref, &why)) << g.name << ": " << why;
    ASSERT_EQ(ref, content) << g.name << ": the fixture says what liblz4 decodes";
    for (const Engine &e : engines) {
      Bytes out;
      const lz4::Result r = run(e, frame, ref.size(), &out);
      EXPECT_EQ(r.fault, Fault::None)
          << g.name << " (" << e.name << "): " << lz4::fault_text(r.fault) << " at " << r.at;
      EXPECT_EQ(r.decoded, ref.size()) << g.name << " (" << e.name << ")";
      // Compares inside EXPECT_TRUE, so a mismatch does not print contents that may run to
      // megabytes.
      EXPECT_TRUE(out == ref) << g.name << " (" << e.name << "): other bytes than liblz4's";
    }
  }
}

TEST(Lz4_frame, prefix_decodes_the_first_bytes) {
  for (const Good &g : good_frames()) {
    Bytes content;
    const Bytes frame = g.make(&content);
    for (const Engine &e : engines)
      for (size_t limit : {size_t(0), size_t(1), size_t(64), size_t(4096), content.size() + 10}) {
        Bytes out;
        const lz4::Result r = run(e, frame, limit, &out, lz4::Mode::Prefix);
        const size_t want = std::min(limit, content.size());
        // Asking for more than the frame holds is Too_short, yet all of the content must have been
        // delivered and counted. A limit equal to the content size is met in full: with empty
        // content a limit of 0 gives None, a limit of 1 Too_short.
        ASSERT_EQ(r.fault, limit > content.size() ? Fault::Too_short : Fault::None)
            << g.name << " (" << e.name << ") limit " << limit;
        EXPECT_EQ(r.decoded, want) << g.name << " (" << e.name << ") limit " << limit;
        EXPECT_TRUE(Bytes(content.begin(), content.begin() + want) == out) << g.name << " limit " << limit;
      }
  }
}

// A frame that is damaged: what is wrong, where, and whether liblz4
// refuses it as well (the sizes the record gives are ours alone).
struct Damaged {
  const char *name;
  Bytes frame;
  // The size the caller expects, which is not always the size the frame decodes to; some cases are
  // damaged in nothing but this number.
  size_t dst_size;
  Fault fault;
  // Counted from the first byte of the frame. It points to the field or sequence at fault, not to
  // the place where the input ran out.
  uint64_t at;
  bool liblz4_refuses = true;
};

// An offset the test does not pin down.
constexpr uint64_t anywhere = ~0ull;

// Four bytes of magic, the FLG and BD bytes and the header checksum make 7; the optional fields
// sit between BD and the checksum.
uint64_t header_size(const lz4w::Descriptor &d) { return 7 + (d.content_size ? 8 : 0) + (d.dict_id ? 4 : 0); }

std::vector<Damaged> damaged_frames() {
  std::vector<Damaged> v;
  const Bytes data = text(200000);
  const Bytes good = lz4w::compress(data, desc(4), 9);   // several linked blocks
  const uint64_t first_block = header_size(desc(4));
  // Takes the frame by value, so good stays intact for the cases that follow.
  auto with = [&](Bytes f, size_t at, uint8_t value) {
    f[at] = value;
    return f;
  };
  // The header checksum is the second byte of the XXH32 over the descriptor, here from byte 4 up
  // to the checksum itself. Renewing it after a header change leaves the changed field as the only
  // damage, so the expected fault cannot be masked by Header_checksum.
  auto fix_hc = [](Bytes f, size_t hc_at) {
    f[hc_at] = uint8_t(xxh32::hash(f.data() + 4, hc_at - 4) >> 8);
    return f;
  };

  v.push_back({"empty input", {}, 0, Fault::Truncated, 0});
  v.push_back({"bad magic", with(good, 0, 0x05), data.size(), Fault::Magic, 0});
  // The version is the top two bits of FLG. The mask 0x3f clears them and 0x80 sets them to binary
  // 10, while the other flags stay.
  v.push_back({"version 10", fix_hc(with(good, 4, uint8_t((good[4] & 0x3f) | 0x80)), 6), data.size(),
               Fault::Version, 4});
  v.push_back(
      {"reserved FLG bit", fix_hc(with(good, 4, good[4] | 0x02), 6), data.size(), Fault::Reserved, 4});
  v.push_back({"reserved BD bit", fix_hc(with(good, 5, good[5] | 0x01), 6), data.size(), Fault::Reserved, 5});
  v.push_back({"block maximum code 3", fix_hc(with(good, 5, 0x30), 6), data.size(), Fault::Block_maximum, 5});
  v.push_back({"bad descriptor checksum", with(good, 6, uint8_t(good[6] ^ 1)), data.size(),
               Fault::Header_checksum, 6});
  v.push_back(
      {"cut inside the descriptor", Bytes(good.begin(), good.begin() + 5), data.size(), Fault::Truncated, 4});
  // The cut is 100 bytes into the block, but the fault is reported at the block's size field.
  v.push_back({"cut inside the first block", Bytes(good.begin(), good.begin() + first_block + 100),
               data.size(), Fault::Truncated, first_block});
  // The last 8 bytes are the end mark and the content checksum, 4 each, so all blocks are complete
  // and the fault lies where the end mark would start.
  v.push_back({"cut before the end mark", Bytes(good.begin(), good.end() - 8), data.size(), Fault::Truncated,
               good.size() - 8});
  v.push_back({"cut inside the content checksum", Bytes(good.begin(), good.end() - 2), data.size(),
               Fault::Truncated, good.size() - 4});
  v.push_back({"bad content checksum", with(good, good.size() - 1, uint8_t(good.back() ^ 0x80)), data.size(),
               Fault::Content_checksum, good.size() - 4});
  v.push_back({"bytes after the frame", cat({good, {0}}), data.size(), Fault::Trailing, good.size()});
  v.push_back(
      {"decodes to more than the record says", good, data.size() - 1, Fault::Too_long, anywhere, false});
  // That the content is too short is known only at the end mark, hence the offset 8 bytes before
  // the end.
  v.push_back({"decodes to fewer than the record says", good, data.size() + 1, Fault::Too_short,
               good.size() - 8, false});
  {
    // Here the header itself states a content size, at offset 6 right behind BD, so the mismatch
    // is found there. Without that field the same destination size gives Too_short at the end
    // mark, as in the case above.
    Bytes f = lz4w::compress(data, desc(4, false, false, true), 9);
    v.push_back({"content size differs from the record", f, data.size() + 1, Fault::Content_size, 6, false});
  }
  {
    Bytes f = good;
    // Third byte of the little-endian block size. A compressed block is below 65536 bytes, so this
    // bit was clear, and setting it pushes any such size over the 64 KiB maximum.
    f[first_block + 2] = uint8_t(f[first_block + 2] | 0x01);   // size + 65536
    v.push_back(
        {"a block larger than the block maximum", f, data.size(), Fault::Block_too_large, first_block});
  }
  {
    const Bytes f = lz4w::compress(data, desc(4, false, true), 9);
    Bytes g = f;
    // The size is read from three bytes; the fourth is 0 for a compressed block, as its top bit
    // marks a stored one. The block checksum follows the block's n bytes.
    const uint32_t n = uint32_t(g[first_block] | g[first_block + 1] << 8 | g[first_block + 2] << 16);
    g[first_block + 4 + n] ^= 1;
    v.push_back({"bad block checksum", g, data.size(), Fault::Block_checksum, first_block + 4 + n});
  }
  {
    lz4w::Block b;
    // After 3 literals an offset of 5 points 2 bytes before the output. The fault is at the offset
    // field, behind the 4-byte block size, the token and the 3 literals. The frame ends with empty
    // content, which does not matter because decoding stops before the content checksum.
    b.seq(lz4w::noise(3, 1), 5, 10).last(lz4w::noise(10, 2));
    v.push_back({"a match before the start", lz4w::Frame(desc()).block(b.bytes()).end({}), 23,
                 Fault::Offset_before_start, first_block + 4 + 1 + 3});
  }
  {
    lz4w::Block b;
    b.seq(lz4w::noise(3, 1), 0, 10).last(lz4w::noise(10, 2));
    // Not allowed by the format; liblz4 takes it (copying the bytes at the
    // match's own place), the decoder refuses it.
    Bytes content = lz4w::noise(3, 1);
    content.resize(13);
    const Bytes tail = lz4w::noise(10, 2);
    content.insert(content.end(), tail.begin(), tail.end());
    v.push_back({"match offset 0", lz4w::Frame(desc()).block(b.bytes()).end(content), 23, Fault::Offset_zero,
                 first_block + 4 + 1 + 3, false});
  }
  {
    lz4w::Descriptor d = desc(4, true);
    lz4w::Block b1, b2;
    b1.last(lz4w::noise(100, 1));
    // At position 100 an offset of 50 would be fine in linked blocks. Independent blocks may not
    // look back past their own start, and this match comes first in its block, so its offset field
    // follows the token directly.
    b2.seq({}, 50, 10).last(lz4w::noise(10, 2));
    const Bytes f = lz4w::Frame(d).block(b1.bytes()).block(b2.bytes()).end({});
    v.push_back({"independent blocks: a match into the block before", f, 120, Fault::Offset_before_start,
                 first_block + 4 + b1.bytes().size() + 4 + 1});
  }
  {
    lz4w::Block b;
    b.last(lz4w::noise(20, 1));
    Bytes blk = b.bytes();
    blk.pop_back();   // the literal run claims a byte the block lacks
    v.push_back({"a literal run past the end of its block", lz4w::Frame(desc()).block(blk).end({}), 20,
                 Fault::Sequence_outside, first_block + 4});
  }
  {
    // A match, then a token and only 4 literals: the match's sequence
    // leaves fewer than 8 bytes behind its literals.
    lz4w::Block b;
    // Behind the 8 literals come 2 offset bytes, a token and 4 literals, 7 bytes in all. A match,
    // a token and the required 5 literals would need 8.
    b.seq(lz4w::noise(8, 1), 8, 4).last(lz4w::noise(4, 2));
    v.push_back({"a match too close to the end of its block", lz4w::Frame(desc()).block(b.bytes()).end({}),
                 16, Fault::Last_literals, first_block + 4});
  }
  {
    // The second match ends 4 bytes before the end of a 64 KiB block:
    // inside its last 5 bytes.
    lz4w::Block b;
    b.seq(lz4w::noise(16, 1), 16, 65500);
    // Taken between the two sequences, while the block's size is still the place where the second
    // token will go. The first sequence yields 65516 bytes, and the second match ends at 65532.
    const uint64_t second = first_block + 4 + b.bytes().size();
    b.seq({}, 16, 16).last(lz4w::noise(5, 2));
    v.push_back({"a match into the last literals of a full block",
                 lz4w::Frame(desc()).block(b.bytes()).end({}), 65537, Fault::Last_literals, second});
  }
  {
    // A match up to 5 bytes before the end of a 64 KiB block, then 6
    // literals.
    lz4w::Block b;
    b.seq(lz4w::noise(16, 1), 16, 65515).last(lz4w::noise(6, 2));
    // The last sequence is a token and 6 literals, 7 bytes. The match ends at 65531, so the
    // literals bring the block to 65537, one over the maximum. The destination has room for 65537
    // bytes, so the fault must be the block's size and not Too_long.
    const uint64_t last_seq = first_block + 4 + b.bytes().size() - 7;
    v.push_back({"a block that decodes to more than the block maximum",
                 lz4w::Frame(desc(4)).block(b.bytes()).end({}), 65537, Fault::Block_too_large, last_seq});
  }
  return v;
}

TEST(Lz4_frame, refuses_damaged_frames) {
  for (const Damaged &d : damaged_frames()) {
    Bytes ref;
    std::string why;
    // Confirms that the frame really is damaged in liblz4's view. Cases that differ only in the
    // expected size, and match offset 0, are left out because liblz4 accepts those.
    if (d.liblz4_refuses) {
      EXPECT_FALSE(lz4w::reference_decode(d.frame, &ref, &why)) << d.name << ": liblz4 takes it";
    }
    for (const Engine &e : engines) {
      // No output is wanted, but run() still checks the guard bytes, so a decoder that refuses a
      // frame after writing outside the destination fails here.
      const lz4::Result r = run(e, d.frame, d.dst_size, nullptr);
      EXPECT_EQ(r.fault, d.fault) << d.name << " (" << e.name << "): " << lz4::fault_text(r.fault);
      if (d.at != anywhere) {
        EXPECT_EQ(r.at, d.at) << d.name << " (" << e.name << ")";
      }
      EXPECT_LE(r.decoded, d.dst_size) << d.name;
    }
  }
}

TEST(Lz4_frame, every_cut_of_a_frame_is_refused) {
  // Block checksums and a content size add more fields in which a cut can fall; the header is 15
  // bytes long.
  lz4w::Descriptor d = desc(4, false, true, true);
  const Bytes data = text(150000);
  const Bytes good = lz4w::compress(data, d, 9);
  // Lengths below 64 are taken one by one, which covers each cut inside the header; in the middle
  // the step is 97 to keep the run short. The full length is not tried, as that frame is good.
  for (size_t n = 0; n < good.size(); n += (n < 64 || good.size() - n < 64 ? 1 : 97)) {
    const Bytes cut(good.begin(), good.begin() + n);
    for (const Engine &e : engines) {
      const lz4::Result r = run(e, cut, data.size(), nullptr);
      // The missing input has to be named as such, even where the decoded bytes also fall short of
      // the destination size.
      EXPECT_EQ(r.fault, Fault::Truncated)
          << "cut at " << n << " (" << e.name << "): " << lz4::fault_text(r.fault);
    }
  }
}

TEST(Lz4_frame, every_changed_byte_of_a_small_frame_is_refused_or_decodes_as_liblz4) {
  const Bytes data = text(3000);
  const Bytes good = lz4w::compress(data, desc(), 9);
  for (size_t i = 0; i < good.size(); ++i)
    for (uint8_t x : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xff)}) {
      Bytes f = good;
      f[i] ^= x;
      Bytes ref;
      const bool ok = lz4w::reference_decode(f, &ref);
      for (const Engine &e : engines) {
        Bytes out;
        // If liblz4 accepts the changed frame, the destination gets the size liblz4 produced, so
        // that a size mismatch cannot be the reason for a refusal. Otherwise the original size is
        // used, and any fault will do.
        const lz4::Result r = run(e, f, ok ? ref.size() : data.size(), &out);
        EXPECT_EQ(r.fault == Fault::None, ok)
            << "byte " << i << " ^ " << int(x) << " (" << e.name << "): " << lz4::fault_text(r.fault);
        if (ok && !r) {
          EXPECT_TRUE(out == ref) << "byte " << i;
        }
      }
    }
}

TEST(Xxhash32, is_the_checksum_liblz4_computes) {
  const Bytes b = lz4w::noise(70000, 21);
  // XXH32 takes stripes of 16 bytes, then words of 4, then single bytes, and the lengths lie on
  // and around these limits: 47 is two stripes, three words and three bytes. The largest length
  // plus the largest skew is 70000, exactly the buffer.
  for (size_t n : {0, 1, 3, 4, 15, 16, 17, 31, 32, 33, 47, 48, 63, 100, 1000, 65536, 69997})
    for (size_t skew : {0, 1, 2, 3}) {
      const uint8_t *p = b.data() + skew;
      const uint32_t want = lz4w::reference_hash(p, n);
      EXPECT_EQ(xxh32::hash(p, n), want) << n << " bytes from +" << skew;
      // The loader's hash has to give the same value whichever copy engine is selected; the pair
      // engine is chosen again afterwards for the tests that follow.
      for (auto e : {qvlibc::Copy_engine::pair, qvlibc::Copy_engine::word}) {
        qvlibc::select_copy_engine(e);
        EXPECT_EQ(content_hash(p, n), want) << "the loader's, " << n << " bytes from +" << skew;
      }
      qvlibc::select_copy_engine(qvlibc::Copy_engine::pair);
    }
}

}   // namespace
