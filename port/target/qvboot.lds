/*
 * Layout of qvboot.efi (the loader stub, before a boot image is added).
 *
 * The PE/COFF header is gnu-efi's (crt0-efi-aarch64.o, section .text.head):
 * it describes exactly two sections and takes every size from the symbols
 * defined here. The file is the link image itself (objcopy -O binary), so
 * file offset == RVA everywhere.
 *
 *   RVA 0x0000  headers: MZ, PE, optional header, section table at 0xf8
 *               (2 entries, 40 bytes each, ending at 0x148). The rest of
 *               the first page is filler that finish-efi-stub.sh clears, so
 *               the section table has room for more entries: qvimage adds
 *               the boot image's section at 0x148. SizeOfHeaders is 0x1000.
 *   RVA 0x1000  PE ".text" = [0x1000, _data): gnu-efi's _start, our code,
 *               read-only data, .dynamic and the relative relocations that
 *               gnu-efi's _relocate applies (read-only once linked).
 *   RVA _data   PE ".data" = [_data, _edata), page-aligned at both ends:
 *               initialised data (the 96-byte image-info record among it),
 *               the three constructor tables, the GOT, and the zero data
 *               (file-backed: the firmware loads no uninitialised section).
 *   _edata      SizeOfImage. Also the end of the loader's own data: the
 *               loaded image is [ImageBase, _edata). Nothing of the stub
 *               lies in the file beyond it, so a boot image appended as a
 *               third section at RVA = file offset = _edata leaves the
 *               section table without gaps.
 *
 * Symbol and string tables are linked after _edata and never copied into
 * the EFI file: only R_AARCH64_RELATIVE relocations exist (checked after
 * the link), and those need no symbols.
 */
OUTPUT_FORMAT("elf64-littleaarch64", "elf64-littleaarch64", "elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_start)
SECTIONS
{
  .text 0x0 : {
    _text = .;
    KEEP(*(.text.head))
    *(.text .text.* .gnu.linkonce.t.*)
    *(.srodata .rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(16);
  }
  _etext = .;
  _text_size = . - _text;
  .dynamic : { *(.dynamic) }
  .rela.dyn : { *(.rela.dyn) *(.rela.data*) *(.rela.got) *(.rela.init_array) *(.rela.text*) }
  .rela.plt : { *(.rela.plt) }

  .data : ALIGN(4096) {
    _data = .;
    *(.sdata)
    *(.data .data.* .gnu.linkonce.d.*)
    *(.data1)

    /* Static constructors: the port hands these three tables to the
       runner, which walks each from low to high and skips null entries. */
    . = ALIGN(8);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __ctors_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.ctors))
    __ctors_end = .;

    *(.got.plt)
    *(.got)

    . = ALIGN(16);
    _bss = .;
    *(.sbss .sbss.*)
    *(.scommon)
    *(.dynbss)
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(16);
    _bss_end = .;
    . = ALIGN(4096);
  }
  _edata = .;
  _data_size = . - _data;

  /* Linked, not loaded. */
  .hash     : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .dynsym   : { *(.dynsym) }
  .dynstr   : { *(.dynstr) }

  /DISCARD/ : {
    *(.rel.reloc)
    *(.eh_frame)
    *(.eh_frame_hdr)
    *(.note.GNU-stack)
    *(.note.gnu.build-id)
    *(.interp)
    *(.fini_array*)
    *(.dtors*)
    *(.comment)
  }
}
