/*
 * Linker script of the template kernel.
 *
 * 0x40200000: QEMU's virt machine has RAM from 0x40000000; under its UEFI
 * firmware (1 GiB) the low 64 MiB up to 0x43ffffff are free, the firmware
 * keeps 0x44000000 and up for itself. Keep below the loader's default
 * module address 0x41100000, where the modules are placed. On another
 * board, choose free RAM of that board.
 *
 * Two program headers of the kernel's own types mark the info page (0x10)
 * and the options record (0x11); they load nothing themselves: the data
 * segment covers them.
 */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);	/* r-x */
  data PT_LOAD FLAGS(6);	/* rw- */
  kip 0x10 FLAGS(6);
  kopt 0x11 FLAGS(6);
}

SECTIONS
{
  . = 0x40200000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) *(.rodata .rodata.*) } :text

  . = ALIGN(4096);
  .kip : { KEEP(*(.kip)) } :data :kip
  .kopt : { KEEP(*(.kopt)) } :data :kopt
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.*) } :data

  /* Notes (a build ID) would become a loadable segment of their own at
     an address outside RAM. */
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame*) }
}
