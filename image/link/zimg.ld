/* The image's layout. Linked at 0 with file offsets equal to addresses, so that objcopy's flat
 * binary is at once the file and the loaded image: headers, then .text (the stub's code, the
 * 8-byte-aligned payload with its trailer, KERNEL_CODE_SIZE, read-only data, and what the
 * linker keeps for position independence), then .data. The packer supplies the payload object
 * (section .zimg.payload) and ZIMG_KERNEL_CODE_SIZE. */
ENTRY(zimg_entry)

ZIMG_SECTION_ALIGNMENT = 0x1000;
ZIMG_FILE_ALIGNMENT = 0x200;

SECTIONS
{
  . = 0;
  .zimg.headers : { KEEP(*(.zimg.header)) }

  . = ZIMG_SECTION_ALIGNMENT;
  zimg_text_start = .;
  .text : {
    *(.text.zimg_entry)
    *(.text .text.*)
    . = ALIGN(8);
    *(.zimg.mark.payload_begin)
    KEEP(*(.zimg.payload))
    *(.zimg.mark.payload_end)
    *(.zimg.mark.code_size)
    LONG(ZIMG_KERNEL_CODE_SIZE)
    *(.rodata .rodata.*)
  }
  /* Never read at run time (nothing relocates us), but the linker insists on emitting them. */
  .dynsym : { *(.dynsym) }
  .gnu.hash : { *(.gnu.hash) }
  .hash : { *(.hash) }
  .dynstr : { *(.dynstr) }
  .rela.dyn : { *(.rela.dyn) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got) *(.got.plt) }
  zimg_text_content_end = .;
  . = ALIGN(ZIMG_SECTION_ALIGNMENT);
  zimg_text_end = .;

  .data : {
    *(.data .data.*)  /* .data.rel.ro too: the link check refuses what it would relocate */
    . = ALIGN(ZIMG_FILE_ALIGNMENT);
  }
  zimg_data_file_end = .;
  .bss : { *(.bss .bss.*) *(COMMON) }
  . = ALIGN(ZIMG_FILE_ALIGNMENT);
  zimg_data_end = .;

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) *(.interp) }
}

ZIMG_PAYLOAD_OFFSET = ABSOLUTE(zimg_payload_begin_mark);
ZIMG_PAYLOAD_LENGTH = ABSOLUTE(zimg_payload_end_mark - zimg_payload_begin_mark - 4);
ZIMG_ENTRY_RVA = ABSOLUTE(zimg_entry);
ZIMG_TEXT_RVA = ABSOLUTE(zimg_text_start);
ZIMG_TEXT_SIZE = ABSOLUTE(zimg_text_end - zimg_text_start);
ZIMG_DATA_RVA = ABSOLUTE(zimg_text_end);
ZIMG_DATA_RAW_SIZE = ABSOLUTE(zimg_data_file_end - zimg_text_end);
ZIMG_DATA_VIRTUAL_SIZE = ABSOLUTE(zimg_data_end - zimg_text_end);
ZIMG_IMAGE_SIZE = ABSOLUTE(zimg_data_end);
/* For the size report: the stub's own share of .text, payload and trailer left out. */
ZIMG_STUB_TEXT_SIZE = ABSOLUTE(zimg_payload_begin_mark - zimg_text_start + zimg_text_content_end - zimg_payload_end_mark);

ASSERT(ZIMG_PAYLOAD_OFFSET % 8 == 0, "the payload must start 8-byte aligned")
ASSERT(ZIMG_TEXT_RVA == 0x1000, "the headers must fit below .text")
