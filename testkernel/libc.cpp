// The few C functions the compiler may call on its own in freestanding code.
#include <stddef.h>

extern "C" {

void *memcpy(void *d, const void *s, size_t n)
{
  auto *dp = static_cast<unsigned char *>(d);
  auto *sp = static_cast<const unsigned char *>(s);
  while (n--) *dp++ = *sp++;
  return d;
}

void *memset(void *d, int c, size_t n)
{
  auto *dp = static_cast<unsigned char *>(d);
  while (n--) *dp++ = static_cast<unsigned char>(c);
  return d;
}

int memcmp(const void *a, const void *b, size_t n)
{
  auto *ap = static_cast<const unsigned char *>(a);
  auto *bp = static_cast<const unsigned char *>(b);
  for (; n; --n, ++ap, ++bp)
    if (*ap != *bp) return *ap < *bp ? -1 : 1;
  return 0;
}

} // extern "C"
