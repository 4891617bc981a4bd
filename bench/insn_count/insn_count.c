/*
 * A TCG plugin that counts the guest's executed AArch64 instructions
 * exactly: all of them, the loads and stores among them (the load/store
 * encoding class, pairs and vector forms included) and the DC ZVA
 * instructions. Counting is per translation block: at translation the
 * block's instructions are classified once, and three inline additions
 * run each time the block executes.
 *
 *   -plugin libinsn_count.so,out=FILE[,lo=ADDR,hi=ADDR]
 *
 * lo/hi (hexadecimal or decimal) count only instructions at addresses in
 * [lo, hi). At exit FILE gets one line: "insns N mem N zva N".
 */
#include "plugin_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

QV_PLUGIN_EXPORT int qemu_plugin_version = 1;

static uint64_t insns, mems, zvas;
static uint64_t lo, hi = UINT64_MAX;
static char out[4096];

/* Loads and stores: op0 (bits 28:25) is x1x0. */
static int is_load_store(uint32_t w) { return ((w >> 25) & 5) == 4; }
/* DC ZVA, Xt: SYS #3, C7, C4, #1. */
static int is_dc_zva(uint32_t w) { return (w & ~0x1fu) == 0xd50b7420u; }

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  uint64_t n = 0, m = 0, z = 0;
  size_t count = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < count; ++i) {
    struct qemu_plugin_insn *insn = qemu_plugin_tb_get_insn(tb, i);
    uint64_t a = qemu_plugin_insn_vaddr(insn);
    if (a < lo || a >= hi) continue;
    uint32_t w = 0;
    if (qemu_plugin_insn_size(insn) == 4) memcpy(&w, qemu_plugin_insn_data(insn), 4);
    ++n;
    m += is_load_store(w);
    z += is_dc_zva(w);
  }
  if (n) qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &insns, n);
  if (m) qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &mems, m);
  if (z) qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &zvas, z);
}

static void report(qemu_plugin_id_t id, void *data) {
  (void)id, (void)data;
  char line[128];
  snprintf(line, sizeof line, "insns %llu mem %llu zva %llu\n", (unsigned long long)insns,
           (unsigned long long)mems, (unsigned long long)zvas);
  FILE *f = out[0] ? fopen(out, "w") : NULL;
  if (f) {
    fputs(line, f);
    fclose(f);
  } else {
    qemu_plugin_outs(line);
  }
}

QV_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                         char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    const char *a = argv[i];
    if (!strncmp(a, "out=", 4)) snprintf(out, sizeof out, "%s", a + 4);
    else if (!strncmp(a, "lo=", 3)) lo = strtoull(a + 3, NULL, 0);
    else if (!strncmp(a, "hi=", 3)) hi = strtoull(a + 3, NULL, 0);
    else {
      fprintf(stderr, "insn_count: unknown argument %s\n", a);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, report, NULL);
  return 0;
}
