/* The first 0x148 bytes of the image: our 64-byte header over the DOS header, then the PE32+
 * headers and the two section headers. Every size and address comes from an absolute symbol of
 * zimg.ld, so the linker writes them and nothing needs relocating. File offsets equal RVAs. */

#define PE_MACHINE_ARM64		0xaa64
#define PE_CHARACTERISTICS		0x0206	/* executable, line numbers and debug info stripped */
#define PE_OPT_MAGIC_PE32PLUS		0x020b
#define PE_SUBSYSTEM_EFI_APPLICATION	10
#define PE_DLL_NX_COMPAT		0x0100
#define PE_SCN_TEXT			0x60000020	/* code, execute, read */
#define PE_SCN_DATA			0xc0000040	/* initialised data, read, write */
#define PE_DIRECTORY_COUNT		6

	.section .zimg.header, "a"
image_start:
	/* ZimgHeader: lets other loaders find the payload without running us. */
	.ascii	"MZ"
	.short	0
	.ascii	"zimg"
	.long	ZIMG_PAYLOAD_OFFSET
	.long	ZIMG_PAYLOAD_LENGTH
	.long	0, 0
	.ascii	"zstd"
	.fill	28, 1, 0
	.long	0x818223cd
	.long	pe_signature - image_start

pe_signature:
	.ascii	"PE\0\0"

	/* COFF file header */
	.short	PE_MACHINE_ARM64
	.short	2				/* NumberOfSections */
	.long	0				/* TimeDateStamp */
	.long	0				/* PointerToSymbolTable */
	.long	0				/* NumberOfSymbols */
	.short	optional_end - optional_start	/* SizeOfOptionalHeader */
	.short	PE_CHARACTERISTICS

optional_start:
	.short	PE_OPT_MAGIC_PE32PLUS
	.byte	0, 0				/* linker version */
	.long	ZIMG_TEXT_SIZE			/* SizeOfCode */
	.long	ZIMG_DATA_VIRTUAL_SIZE		/* SizeOfInitializedData */
	.long	0				/* SizeOfUninitializedData */
	.long	ZIMG_ENTRY_RVA			/* AddressOfEntryPoint */
	.long	ZIMG_TEXT_RVA			/* BaseOfCode */
	.quad	0				/* ImageBase */
	.long	ZIMG_SECTION_ALIGNMENT
	.long	ZIMG_FILE_ALIGNMENT
	.short	0, 0				/* operating system version */
	.short	3, 0				/* image version */
	.short	0, 0				/* subsystem version */
	.long	0				/* Win32VersionValue */
	.long	ZIMG_IMAGE_SIZE			/* SizeOfImage */
	.long	ZIMG_TEXT_RVA			/* SizeOfHeaders: the headers end where .text starts */
	.long	0				/* CheckSum */
	.short	PE_SUBSYSTEM_EFI_APPLICATION
	.short	PE_DLL_NX_COMPAT
	.quad	0, 0, 0, 0			/* stack and heap reserve and commit */
	.long	0				/* LoaderFlags */
	.long	PE_DIRECTORY_COUNT
	/* exports, imports, resources, exceptions, certificates, base relocations: all empty */
	.fill	PE_DIRECTORY_COUNT * 8, 1, 0
optional_end:

	/* section table */
	.ascii	".text\0\0\0"
	.long	ZIMG_TEXT_SIZE			/* VirtualSize */
	.long	ZIMG_TEXT_RVA			/* VirtualAddress */
	.long	ZIMG_TEXT_SIZE			/* SizeOfRawData */
	.long	ZIMG_TEXT_RVA			/* PointerToRawData */
	.long	0, 0				/* relocations, line numbers */
	.short	0, 0
	.long	PE_SCN_TEXT

	.ascii	".data\0\0\0"
	.long	ZIMG_DATA_VIRTUAL_SIZE
	.long	ZIMG_DATA_RVA
	.long	ZIMG_DATA_RAW_SIZE
	.long	ZIMG_DATA_RVA
	.long	0, 0
	.short	0, 0
	.long	PE_SCN_DATA
