/* Link of the stub's objects for the link check alone: one flat position-independent layout,
 * so that every reference, import and relocation the stub would carry shows up. */
SECTIONS
{
  . = 0;
  .text : { *(.text.zimg_entry) *(.text .text.*) }
  . = ALIGN(4096);
  .rodata : { *(.rodata .rodata.*) }
  .got : { *(.got) *(.got.plt) }
  . = ALIGN(4096);
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) }
}
