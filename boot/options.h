// The stub's own options (LoaderOptions) and the toolkit that reads them from the command line.
#pragma once

#include "firmware/efi.h"
#include "tables/gfx_request.h"

namespace zimg {

constexpr uint64_t CMDLINE_BYTE_LIMIT = 2048;

// LoaderOptions: separate globals, zero at load (log_threshold, in firmware/console.h, is 5).
extern uint8_t kaslr_off;
extern uint8_t soft_reserve_ignored;
extern uint8_t initrd_off;
extern int32_t mem_encrypt_request;
extern uint8_t chunking_off;
extern uint8_t virtual_map_off;
extern uint8_t pci_quiesce_wanted;

constexpr int TAKE_INT_NONE = 0;
constexpr int TAKE_INT_LAST = 1;
constexpr int TAKE_INT_COMMA = 2;
constexpr int TAKE_INT_RANGE = 3;

EFI_STATUS cmdline_apply_options(const char *line);
char *cmdline_skip_blanks(char *text);
char *cmdline_split_arg(char *text, char **param, char **value);
int cmdline_list_has(const char *list, const char *word);
int cmdline_take_int(char **cursor, int32_t *out);
char *cmdline_take_int_list(char *text, int32_t count, int32_t *ints);
uint64_t cmdline_parse_size(const char *text, char **end);

}  // namespace zimg
