/* The test kernel, linked at TK_BASE (given with --defsym) in RAM below the
   default module address: for QEMU's virt machine 0x40200000 (its RAM
   starts at 0x40000000 and, with 1 GiB, the firmware leaves
   0x40000000-0x43ffffff free, see README.md), for the S32G 0x80200000.
   A text segment, a data segment holding the info page (program header
   type 0x10) and the options record (type 0x11), then bss and stack.
   Every segment starts and ends on a page boundary. The build runs the
   script through the C preprocessor with formats/elf_tags.h, which names
   the two program-header types. */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  kip QV_ELF_PT_KIP FLAGS(6);
  kopt QV_ELF_PT_KERNEL_OPTIONS FLAGS(6);
}

SECTIONS
{
  . = TK_BASE;
  __kernel_start = .;
  .text : { KEEP(*(.text.start)) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) . = ALIGN(4096); } :text
  __text_end = .;

  .kip : { KEEP(*(.kip)) . = ALIGN(4096); } :data :kip
  .kopt : { KEEP(*(.kopt)) } :data :kopt
  .data : { *(.data .data.*) } :data
  .bss : {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    __bss_end = .;
    . = ALIGN(16);
    . += 65536;
    __stack_top = .;
    . = ALIGN(4096);
  } :data
  __kernel_end = .;

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.ARM.*) }
}
