/* Makes the test kernel's module files (host tool).
 *
 *   tk_module wrap NAME IN OUT         OUT = IN followed by the trailer
 *   tk_module data NAME SIZE SEED OUT  OUT = SIZE pseudo-random bytes + trailer
 *
 * The trailer (trailer.h) names the module and carries a CRC32 over the
 * bytes before it. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../trailer.h"

static void die(const char *what, const char *arg)
{
  fprintf(stderr, "tk_module: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
  exit(1);
}

static void put32(uint8_t *p, uint32_t v)
{
  p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); p[2] = (uint8_t)(v >> 16); p[3] = (uint8_t)(v >> 24);
}

static void write_module(const char *name, uint8_t *data, size_t n, const char *out)
{
  if (strlen(name) >= TK_TRAILER_NAME_SIZE) die("name too long (at most 15 characters)", name);
  if (n > 0xffffffffu) die("module too large", out);
  uint8_t t[TK_TRAILER_SIZE];
  memset(t, 0, sizeof t);
  memcpy(t + TK_TRAILER_OFF_MAGIC, TK_TRAILER_MAGIC, 8);
  put32(t + TK_TRAILER_OFF_LENGTH, (uint32_t)n);
  put32(t + TK_TRAILER_OFF_CRC, tk_crc32(data, n));
  memcpy(t + TK_TRAILER_OFF_NAME, name, strlen(name));
  FILE *f = fopen(out, "wb");
  if (!f) die("cannot create", out);
  if ((n && fwrite(data, 1, n, f) != n) || fwrite(t, 1, sizeof t, f) != sizeof t || fclose(f) != 0)
    die("cannot write", out);
}

int main(int argc, char **argv)
{
  if (argc == 5 && strcmp(argv[1], "wrap") == 0) {
    FILE *f = fopen(argv[3], "rb");
    if (!f) die("cannot open", argv[3]);
    if (fseek(f, 0, SEEK_END) != 0) die("cannot seek", argv[3]);
    long n = ftell(f);
    if (n < 0 || fseek(f, 0, SEEK_SET) != 0) die("cannot seek", argv[3]);
    uint8_t *buf = malloc((size_t)n + 1);
    if (!buf) die("out of memory", NULL);
    if (fread(buf, 1, (size_t)n, f) != (size_t)n) die("cannot read", argv[3]);
    fclose(f);
    write_module(argv[2], buf, (size_t)n, argv[4]);
    free(buf);
    return 0;
  }
  if (argc == 6 && strcmp(argv[1], "data") == 0) {
    char *end;
    unsigned long size = strtoul(argv[3], &end, 0);
    if (*end || size == 0) die("bad size", argv[3]);
    unsigned long seed = strtoul(argv[4], &end, 0);
    if (*end) die("bad seed", argv[4]);
    uint8_t *buf = malloc(size);
    if (!buf) die("out of memory", NULL);
    uint32_t x = (uint32_t)seed | 1u;   /* xorshift32: any fixed non-zero state */
    for (unsigned long i = 0; i < size; ++i) {
      x ^= x << 13; x ^= x >> 17; x ^= x << 5;
      buf[i] = (uint8_t)x;
    }
    write_module(argv[2], buf, size, argv[5]);
    free(buf);
    return 0;
  }
  fprintf(stderr, "usage: tk_module wrap NAME IN OUT | tk_module data NAME SIZE SEED OUT\n");
  return 2;
}
