/* Root pager and root task: text, data and bss from TK_BASE (given with
   --defsym), each segment on its own page. */
ENTRY(_start)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = TK_BASE;
  .text : { KEEP(*(.text.start)) *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4096); } :text
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.* COMMON) . = ALIGN(4096); } :data

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.ARM.*) }
}
