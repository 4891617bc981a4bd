// LZ4 frames, the form of a compressed module in the boot image: the
// frame descriptor, the blocks, the checksums, and the decoder that turns
// a frame back into the module's bytes. Freestanding and bounds-checked:
// the frame's bytes and the destination in; the decoded size, or a fault
// that says what is wrong and at which offset of the frame, out. Every
// read is checked against the frame and every match offset against the
// bytes decoded so far; nothing is written outside the destination.
//
// The copies go through the caller's engine (the loader's copy engine, the
// host's C library in the tools), a class with five static members:
//   copy(d, s, n)   n bytes, the ranges apart;
//   fill(d, v, n)   n bytes of value v;
//   chunks()        whether chunk16 may run here (misaligned accesses);
//   chunk16(d, s)   16 bytes, misaligned on either side, d at least 16
//                   bytes above s or apart from it;
//   hash(p, n)      xxHash32 with seed 0 (the content checksum).
// Short literal runs and matches far from the ends of the block and of the
// destination are copied as whole chunks: the bytes a chunk writes beyond
// the run lie inside the destination and are written again by what
// follows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "formats/le.h"
#include "formats/xxhash32.h"

namespace lz4 {

// ---- frame ----
constexpr uint32_t frame_magic = 0x184D2204u;
constexpr unsigned magic_size = 4;
// FLG, the descriptor's first byte.
constexpr uint8_t flg_version_mask = 0xc0, flg_version = 0x40;   // bits 7-6: 01
constexpr uint8_t flg_block_independence = 0x20;
constexpr uint8_t flg_block_checksum = 0x10;
constexpr uint8_t flg_content_size = 0x08;
constexpr uint8_t flg_content_checksum = 0x04;
constexpr uint8_t flg_reserved = 0x02;
constexpr uint8_t flg_dict_id = 0x01;
// BD, the second: bits 6-4 the block maximum, the others 0.
constexpr unsigned bd_block_max_shift = 4;
constexpr uint8_t bd_block_max_mask = 0x70, bd_reserved_mask = 0x8f;
constexpr unsigned block_max_code_min = 4, block_max_code_max = 7;   // 64 KiB .. 4 MiB
constexpr uint32_t block_max_of(unsigned code) { return uint32_t(1) << (2 * code + 8); }
constexpr unsigned content_size_size = 8, dict_id_size = 4, checksum_size = 4;
constexpr unsigned block_header_size = 4;        // u32: the size; 0 is the end mark
constexpr uint32_t block_stored = 0x80000000u;   // bit 31: the data are stored as they are
constexpr uint32_t block_size_mask = 0x7fffffffu;
constexpr unsigned max_header_size = magic_size + 2 + content_size_size + dict_id_size + 1;

// ---- block ----
constexpr unsigned min_match = 4;       // a token's match length counts from 4
constexpr unsigned run_mask = 15;       // a nibble of 15 continues in bytes
constexpr unsigned last_literals = 5;   // a block's last 5 bytes are literals
constexpr unsigned match_limit = 12;    // its last match starts 12 or more bytes before its end
// The bytes a sequence with a match needs behind its literals: the offset,
// the next token and the last literals.
constexpr unsigned sequence_tail = 2 + 1 + last_literals;

enum class Fault : uint8_t {
  None,
  Truncated,         // the frame ends inside a field or a block
  Magic,             // no frame magic
  Version,           // FLG's version is not 01
  Reserved,          // a reserved descriptor bit is set
  Block_maximum,     // BD names no block maximum
  Header_checksum,   // the descriptor's checksum byte
  Block_too_large,   // a block larger than the frame's block maximum
  Block_checksum,
  Sequence_outside,   // a literal run or a length runs past its block
  Last_literals,      // a match inside the block's last bytes
  Offset_zero,
  Offset_before_start,   // a match reaches before the first byte it may use
  Too_long,              // decodes to more bytes than expected
  Too_short,             // ends before the expected size
  Content_size,          // the frame's content size is not the expected size
  Content_checksum,
  Trailing,              // bytes after the frame's end
  No_content_checksum,   // a module's frame without its content checksum
};

inline const char *fault_text(Fault f) {
  switch (f) {
  case Fault::None: return "";
  case Fault::Truncated: return "the frame ends early";
  case Fault::Magic: return "no LZ4 frame magic";
  case Fault::Version: return "frame version is not 01";
  case Fault::Reserved: return "reserved descriptor bits are set";
  case Fault::Block_maximum: return "no valid block maximum";
  case Fault::Header_checksum: return "descriptor checksum does not match";
  case Fault::Block_too_large: return "block larger than the frame's block maximum";
  case Fault::Block_checksum: return "block checksum does not match";
  case Fault::Sequence_outside: return "sequence runs past the end of its block";
  case Fault::Last_literals: return "match inside the last literals of its block";
  case Fault::Offset_zero: return "match offset 0";
  case Fault::Offset_before_start: return "match reaches before the start of the data";
  case Fault::Too_long: return "decodes to more bytes than the uncompressed size";
  case Fault::Too_short: return "decodes to fewer bytes than the uncompressed size";
  case Fault::Content_size: return "content size differs from the uncompressed size";
  case Fault::Content_checksum: return "content checksum does not match";
  case Fault::Trailing: return "bytes after the frame's end";
  case Fault::No_content_checksum: return "frame has no content checksum";
  }
  return "";
}

// The frame descriptor: the magic, FLG, BD, the optional content size and
// dictionary id, the checksum byte.
struct Descriptor {
  uint8_t flg, bd;
  uint32_t block_max;
  bool independent, block_checksum, content_checksum;
  bool has_content_size, has_dict_id;
  uint64_t content_size;
  uint32_t dict_id;
  unsigned size;   // from the magic to the first block header
};

struct Result {
  Fault fault;
  uint64_t at;        // where in the frame the fault lies (the field, the sequence, the block)
  uint64_t decoded;   // bytes written to the destination
  explicit operator bool() const { return fault != Fault::None; }
};

inline Result failed(Fault f, uint64_t at, uint64_t decoded = 0) { return Result{f, at, decoded}; }

// Reads the descriptor of the frame in [f, f + n).
inline Result read_descriptor(const uint8_t *f, uint64_t n, Descriptor *out) {
  if (n < magic_size) return failed(Fault::Truncated, 0);
  if (fmt::rd32(f) != frame_magic) return failed(Fault::Magic, 0);
  if (n < magic_size + 2) return failed(Fault::Truncated, magic_size);
  Descriptor d{};
  d.flg = f[magic_size];
  d.bd = f[magic_size + 1];
  if ((d.flg & flg_version_mask) != flg_version) return failed(Fault::Version, magic_size);
  if (d.flg & flg_reserved) return failed(Fault::Reserved, magic_size);
  if (d.bd & bd_reserved_mask) return failed(Fault::Reserved, magic_size + 1);
  const unsigned code = (d.bd & bd_block_max_mask) >> bd_block_max_shift;
  if (code < block_max_code_min) return failed(Fault::Block_maximum, magic_size + 1);
  d.block_max = block_max_of(code);
  d.independent = d.flg & flg_block_independence;
  d.block_checksum = d.flg & flg_block_checksum;
  d.content_checksum = d.flg & flg_content_checksum;
  d.has_content_size = d.flg & flg_content_size;
  d.has_dict_id = d.flg & flg_dict_id;
  unsigned at = magic_size + 2;
  if (d.has_content_size) {
    if (n - at < content_size_size) return failed(Fault::Truncated, at);
    d.content_size = fmt::rd64(f + at);
    at += content_size_size;
  }
  if (d.has_dict_id) {
    if (n - at < dict_id_size) return failed(Fault::Truncated, at);
    d.dict_id = fmt::rd32(f + at);
    at += dict_id_size;
  }
  if (n - at < 1) return failed(Fault::Truncated, at);
  // The checksum byte: the second byte of the hash of FLG up to here.
  if (f[at] != uint8_t(xxh32::hash(f + magic_size, at - magic_size) >> 8))
    return failed(Fault::Header_checksum, at);
  d.size = at + 1;
  *out = d;
  return Result{Fault::None, 0, 0};
}

// The most bytes a frame of frame_size bytes can decode to: no input byte
// gives more than 255 bytes of output (a match length's byte of 255).
// Readers that make room for a frame's bytes before decoding it check a
// size they are given against this first.
inline uint64_t max_decoded_size(uint64_t frame_size) { return frame_size * 255; }

// What decode() is asked for.
enum class Mode : uint8_t {
  Whole,    // the whole frame: exactly the destination's size, every checksum, nothing behind it
  Module,   // as Whole, and the frame must carry its content checksum (a module's frame)
  Prefix,   // its first bytes: stops once the destination is full; no content checksum
};

namespace detail {

// The decoder's state across the blocks of one frame.
template <class E>
struct Decoder {
  const uint8_t *frame;
  uint8_t *dst, *op, *dst_end;
  bool prefix, chunks;

  // Room for n more bytes at op. A prefix takes what fits and then stops
  // (*full); a whole frame may not grow past its size.
  bool room(size_t &n, bool *full) {
    const size_t left = size_t(dst_end - op);
    if (n <= left) return true;
    if (!prefix) return false;
    n = left;
    *full = true;
    return true;
  }

  static void copy_match(uint8_t *o, size_t off, size_t m) {
    const uint8_t *const match = o - off;
    if (off >= m) {
      E::copy(o, match, m);
    } else if (off == 1) {
      E::fill(o, *match, m);
    } else if (m <= 32) {
      for (size_t i = 0; i < m; ++i) o[i] = match[i];
    } else {
      // The pattern of off bytes repeats: each step copies all that lies
      // between match and the next byte to write, so the steps double.
      for (size_t done = 0; done < m;) {
        const size_t span = off + done, n = span < m - done ? span : m - done;
        E::copy(o + done, match, n);
        done += n;
      }
    }
  }

  // Adds the bytes that continue a length (a byte of 255 is followed by
  // another) to *len; false if they run up to limit.
  static bool more_length(const uint8_t *&ip, const uint8_t *limit, size_t *len) {
    unsigned b;
    do {
      if (ip >= limit) return false;
      b = *ip++;
      *len += b;
    } while (b == 255);
    return true;
  }

  // The rarer copies of fast_sequences, out of line so that its loop
  // keeps its values in registers: a long literal run, a match that is
  // long or has an offset below 16. Both write whole chunks up to 15
  // bytes beyond the run, where fast_sequences leaves room.
  __attribute__((noinline)) static void long_literals(uint8_t *o, const uint8_t *i, size_t lit) {
    if (lit > 64)
      E::copy(o, i, lit);
    else
      for (size_t k = 0; k < lit; k += 16) E::chunk16(o + k, i + k);
  }
  __attribute__((noinline)) static void other_match(uint8_t *o, size_t off, size_t mlen) {
    const uint8_t *const match = o - off;
    if (off < 16)
      copy_match(o, off, mlen);
    else if (off >= mlen)
      E::copy(o, match, mlen);
    else
      for (size_t k = 0; k < mlen; k += 16) E::chunk16(o + k, match + k);
  }

  // Sequences far from the ends, where whole chunks may be written: op
  // below fast_op, ip below fast_ip. Answers at the first sequence that
  // is not of this kind (near an end, or one the checks of block()
  // refuse), with ip and op where that sequence starts: block() then takes
  // it, with every check.
  __attribute__((noinline)) void fast_sequences(const uint8_t *&ip, const uint8_t *fast_ip,
                                                const uint8_t *fast_op, const uint8_t *low) {
    uint8_t *o = op;
    const uint8_t *i = ip;
    while (o < fast_op && i < fast_ip) {
      const uint8_t *const seq = i;
      uint8_t *const seq_op = o;
      const unsigned token = *i++;
      size_t lit = token >> 4;
      if (lit != run_mask) {
        E::chunk16(o, i);
      } else {
        if (!more_length(i, fast_ip, &lit)) goto rewind;
        if (lit > size_t(fast_ip - i) || lit > size_t(fast_op - o)) goto rewind;
        long_literals(o, i, lit);
      }
      o += lit;
      i += lit;
      {
        const size_t off = fmt::rd16(i);
        i += 2;
        size_t mlen = token & run_mask;
        // off - 1 wraps for an offset of 0: one test for both faults.
        if (off - 1 >= size_t(o - low)) goto rewind;
        if (mlen != run_mask) {
          // At most 18 bytes: inside the room behind fast_op.
          mlen += min_match;
          if (off >= 16) {
            E::chunk16(o, o - off);
            E::chunk16(o + 16, o - off + 16);
          } else {
            other_match(o, off, mlen);
          }
        } else {
          if (!more_length(i, fast_ip, &mlen)) goto rewind;
          mlen += min_match;
          if (mlen > size_t(fast_op + 32 - o)) goto rewind;
          other_match(o, off, mlen);
        }
        o += mlen;
        continue;
      }
    rewind:
      i = seq;
      o = seq_op;
      break;
    }
    ip = i;
    op = o;
  }

  // One compressed block, [ip, iend); low is the first byte a match may
  // use (the frame's first, or the block's own when blocks are
  // independent). The end rules of the format count from the end of a
  // block of the frame's block maximum (a block's decoded size is not
  // stored), as the reference decoder counts them.
  Result block(const uint8_t *ip, const uint8_t *iend, const uint8_t *low, uint32_t block_max, bool *full) {
    // The block's output so far against its maximum: out_left() bytes may
    // follow (counted, not pointed at: the maximum may lie beyond the
    // destination).
    const uint8_t *const block_out = op;
    auto out_left = [&] { return size_t(block_max) - size_t(op - block_out); };
    // Where whole chunks may be written: up to 64 bytes before the nearer
    // of the destination's end and the block's end rules, and up to 32
    // bytes before the block's input end.
    const uint8_t *const write_end = size_t(dst_end - op) < block_max ? dst_end : op + block_max;
    const uint8_t *const fast_op = size_t(write_end - op) > 64 ? write_end - 64 : op;
    const uint8_t *const fast_ip = iend - ip > 32 ? iend - 32 : ip;
    for (;;) {
      if (chunks) fast_sequences(ip, fast_ip, fast_op, low);
      const uint8_t *const seq = ip;
      if (ip == iend) return failed(Fault::Sequence_outside, uint64_t(seq - frame));
      const unsigned token = *ip++;
      size_t lit = token >> 4;
      if (lit == run_mask && !more_length(ip, iend, &lit))
        return failed(Fault::Sequence_outside, uint64_t(seq - frame));
      const size_t in_left = size_t(iend - ip), room_left = out_left();
      // The last sequence: its literals end the block.
      if (room_left < lit + match_limit || in_left < lit + sequence_tail) {
        if (in_left < lit) return failed(Fault::Sequence_outside, uint64_t(seq - frame));
        if (in_left != lit) return failed(Fault::Last_literals, uint64_t(seq - frame));
        if (room_left < lit) return failed(Fault::Block_too_large, uint64_t(seq - frame));
        size_t n = lit;
        if (!room(n, full)) return failed(Fault::Too_long, uint64_t(seq - frame));
        E::copy(op, ip, n);
        op += n;
        return Result{Fault::None, 0, 0};
      }
      size_t n = lit;
      if (!room(n, full)) return failed(Fault::Too_long, uint64_t(seq - frame));
      E::copy(op, ip, n);
      op += n;
      if (*full) return Result{Fault::None, 0, 0};
      ip += lit;
      const size_t off = fmt::rd16(ip);
      const uint64_t off_at = uint64_t(ip - frame);
      ip += 2;
      size_t mlen = token & run_mask;
      if (mlen == run_mask && !more_length(ip, iend, &mlen))
        return failed(Fault::Sequence_outside, uint64_t(seq - frame));
      mlen += min_match;
      if (off == 0) return failed(Fault::Offset_zero, off_at);
      if (off > size_t(op - low)) return failed(Fault::Offset_before_start, off_at);
      if (out_left() < mlen + last_literals) return failed(Fault::Last_literals, uint64_t(seq - frame));
      n = mlen;
      if (!room(n, full)) return failed(Fault::Too_long, uint64_t(seq - frame));
      copy_match(op, off, n);
      op += n;
      if (*full) return Result{Fault::None, 0, 0};
    }
  }
};

}   // namespace detail

// Decodes the frame in [frame, frame + size) to [dst, dst + dst_size).
// Whole (and Module, which also wants the content checksum): the frame must decode to exactly dst_size bytes (its content
// size, if it gives one, must say so), every checksum it carries must
// match, and it must end at size. Prefix: decodes until dst_size bytes are
// there or the frame ends, checking all it reads but not the content
// checksum. The result's decoded counts the bytes written, also when it
// answers a fault.
template <class E>
Result decode(const uint8_t *frame, uint64_t size, uint8_t *dst, uint64_t dst_size, Mode mode = Mode::Whole) {
  Descriptor d;
  Result r = read_descriptor(frame, size, &d);
  if (r) return r;
  const bool prefix = mode == Mode::Prefix;
  if (mode == Mode::Module && !d.content_checksum) return failed(Fault::No_content_checksum, magic_size);
  // A content size of 0 says nothing, as liblz4 reads it (0: unknown).
  if (!prefix && d.has_content_size && d.content_size != 0 && d.content_size != dst_size)
    return failed(Fault::Content_size, magic_size + 2);
  detail::Decoder<E> dec{frame, dst, dst, dst + dst_size, prefix, E::chunks()};
  uint64_t at = d.size;
  bool full = prefix && dst_size == 0;
  for (;;) {
    if (full) return Result{Fault::None, 0, dst_size};
    const uint64_t decoded = uint64_t(dec.op - dst);
    if (size - at < block_header_size) return failed(Fault::Truncated, at, decoded);
    const uint32_t head = fmt::rd32(frame + at);
    if (head == 0) break;
    const uint32_t n = head & block_size_mask;
    const uint64_t block_at = at;
    if (n > d.block_max) return failed(Fault::Block_too_large, block_at, decoded);
    at += block_header_size;
    if (size - at < n + (d.block_checksum ? checksum_size : 0))
      return failed(Fault::Truncated, block_at, decoded);
    const uint8_t *const data = frame + at;
    if (d.block_checksum && fmt::rd32(data + n) != xxh32::hash(data, n))
      return failed(Fault::Block_checksum, at + n, decoded);
    if (head & block_stored) {
      size_t m = n;
      if (!dec.room(m, &full)) return failed(Fault::Too_long, block_at, decoded);
      E::copy(dec.op, data, m);
      dec.op += m;
    } else {
      const uint8_t *const low = d.independent ? dec.op : dst;
      r = dec.block(data, data + n, low, d.block_max, &full);
      if (r) {
        r.decoded = uint64_t(dec.op - dst);
        return r;
      }
    }
    at += n + (d.block_checksum ? checksum_size : 0);
  }
  const uint64_t decoded = uint64_t(dec.op - dst);
  const uint64_t end_at = at;
  if (prefix)
    return decoded == dst_size ? Result{Fault::None, 0, decoded} : failed(Fault::Too_short, end_at, decoded);
  at += block_header_size;
  if (d.content_checksum) {
    if (size - at < checksum_size) return failed(Fault::Truncated, at, decoded);
    if (fmt::rd32(frame + at) != E::hash(dst, size_t(decoded)))
      return failed(Fault::Content_checksum, at, decoded);
    at += checksum_size;
  }
  if (decoded != dst_size) return failed(Fault::Too_short, end_at, decoded);
  if (at != size) return failed(Fault::Trailing, at, decoded);
  return Result{Fault::None, 0, decoded};
}

}   // namespace lz4
