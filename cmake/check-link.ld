/* Link of the stub's objects for the link check alone: one flat position-independent layout,
 * so that every reference, import and relocation the stub would carry shows up. */
SECTIONS
{
  . = 0;
  .text : { *(.text.zimg_entry) *(.text .text.*) }
  . = ALIGN(4096);
  /* The image's marks are empty labels: give the one the stub reads a word of its own, as the
   * image does, so no label shares its address with a GOT slot. */
  .rodata : {
    *(.zimg.mark.payload_begin) *(.zimg.mark.payload_end) *(.zimg.mark.code_size) LONG(0)
    *(.rodata .rodata.*)
  }
  .got : { *(.got) *(.got.plt) }
  . = ALIGN(4096);
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) }
}
