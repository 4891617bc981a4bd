// Standard output and standard error of the loader's C subset, and the
// printf family on top of the formatting engine.
//
// Standard output collects up to 256 bytes and hands them to console_write
// when a newline is written or the buffer is full. Standard error writes
// each call's text at once; before it does, buffered standard output is
// flushed so that the console shows both in the order they were printed.

#include "qvlibc/stdio.h"

#include "format.h"

struct FILE {
  int fd;
};

namespace {

FILE stdout_file{1};
FILE stderr_file{2};

constexpr size_t stdout_capacity = 256;
char stdout_buffer[stdout_capacity];
size_t stdout_length;

void flush_stdout() {
  if (stdout_length) {
    size_t n = stdout_length;
    stdout_length = 0;
    console_write(1, stdout_buffer, n);
  }
}

void stdout_put(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    stdout_buffer[stdout_length++] = s[i];
    if (s[i] == '\n' || stdout_length == stdout_capacity) flush_stdout();
  }
}

void stderr_put(const char *s, size_t n) {
  flush_stdout();
  console_write(2, s, n);
}

void file_put(FILE *f, const char *s, size_t n) {
  if (f == &stderr_file) stderr_put(s, n);
  else stdout_put(s, n);
}

// Sink for one formatted call on a stream. Standard error text is gathered
// in small chunks so a message does not turn into one write per byte.
struct Stream_sink : qvlibc::Sink {
  FILE *file;
  char chunk[128];
  size_t used = 0;

  explicit Stream_sink(FILE *f) : Sink{&Stream_sink::put_fn}, file(f) {}

  static void put_fn(Sink *self, const char *s, size_t n) {
    auto *me = static_cast<Stream_sink *>(self);
    if (me->file != &stderr_file) {
      stdout_put(s, n);
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      if (me->used == sizeof me->chunk) me->drain();
      me->chunk[me->used++] = s[i];
    }
  }
  void drain() {
    if (used) stderr_put(chunk, used);
    used = 0;
  }
};

struct Buffer_sink : qvlibc::Sink {
  char *buf;
  size_t size;   // capacity including the terminator
  size_t used = 0;

  Buffer_sink(char *b, size_t s) : Sink{&Buffer_sink::put_fn}, buf(b), size(s) {}

  static void put_fn(Sink *self, const char *s, size_t n) {
    auto *me = static_cast<Buffer_sink *>(self);
    for (size_t i = 0; i < n && me->used + 1 < me->size; ++i) me->buf[me->used++] = s[i];
  }
};

} // namespace

extern "C" {

FILE *const stdout = &stdout_file;
FILE *const stderr = &stderr_file;

int vfprintf(FILE *f, const char *fmt, va_list ap) {
  Stream_sink sink(f);
  int n = qvlibc::format(&sink, fmt, ap);
  sink.drain();
  return n;
}

int fprintf(FILE *f, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(f, fmt, ap);
  va_end(ap);
  return n;
}

int vprintf(const char *fmt, va_list ap) { return vfprintf(stdout, fmt, ap); }

int printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(stdout, fmt, ap);
  va_end(ap);
  return n;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
  Buffer_sink sink(buf, size);
  int n = qvlibc::format(&sink, fmt, ap);
  if (size) buf[sink.used] = '\0';
  return n;
}

int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int fputs(const char *s, FILE *f) {
  size_t n = 0;
  while (s[n]) ++n;
  file_put(f, s, n);
  return 1;
}

int puts(const char *s) {
  fputs(s, stdout);
  stdout_put("\n", 1);
  return 1;
}

int fputc(int c, FILE *f) {
  char ch = static_cast<char>(c);
  file_put(f, &ch, 1);
  return static_cast<unsigned char>(ch);
}

int putchar(int c) { return fputc(c, stdout); }

int fflush(FILE *f) {
  // Standard error holds nothing back; standard output (or all) is pushed.
  if (!f || f == &stdout_file) flush_stdout();
  return 0;
}

} // extern "C"
