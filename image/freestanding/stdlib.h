/* libfdt's environment header includes stdlib.h but uses nothing from it beyond what stddef.h
 * gives; the stub has no allocator or process to offer, so nothing more is declared. */
#ifndef ZIMG_FREESTANDING_STDLIB_H
#define ZIMG_FREESTANDING_STDLIB_H

#include <stddef.h>

#endif
