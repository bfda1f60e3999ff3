# End-to-end tests under QEMU and the firmware: the test kernel (freestanding AArch64, built
# here with the host's clang), and one CTest test per boot scenario of tests/e2e/scenarios.py,
# each with its own temporary folder, run in parallel under ctest -j.
find_program(ZIMG_E2E_CLANG clang REQUIRED)
find_program(ZIMG_E2E_LLD ld.lld REQUIRED)
find_program(ZIMG_E2E_OBJCOPY llvm-objcopy REQUIRED)
find_program(ZIMG_E2E_READELF llvm-readelf REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${ZIMG_E2E_CLANG} -print-resource-dir
  OUTPUT_VARIABLE ZIMG_E2E_CLANG_RESOURCES OUTPUT_STRIP_TRAILING_WHITESPACE)

set(ZIMG_E2E_KERNEL_DIR ${CMAKE_SOURCE_DIR}/tests/e2e/kernel)
set(ZIMG_E2E_OUT ${CMAKE_BINARY_DIR}/e2e)
set(ZIMG_E2E_KERNEL ${ZIMG_E2E_OUT}/kernel.bin)
file(MAKE_DIRECTORY ${ZIMG_E2E_OUT}/obj)

# Position independent and without any pointer in data: the kernel runs wherever the stub put
# it, and the link below refuses a kernel that would need a relocation.
set(ZIMG_E2E_KERNEL_FLAGS --target=aarch64-none-elf -ffreestanding -fpie -fvisibility=hidden
  -fno-stack-protector -fno-builtin -nostdinc -isystem ${ZIMG_E2E_CLANG_RESOURCES}/include
  -mgeneral-regs-only -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables
  -Os -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR})
file(GLOB ZIMG_E2E_KERNEL_SOURCES CONFIGURE_DEPENDS ${ZIMG_E2E_KERNEL_DIR}/*.cpp
  ${ZIMG_E2E_KERNEL_DIR}/*.S)
set(ZIMG_E2E_KERNEL_OBJECTS)
foreach(source ${ZIMG_E2E_KERNEL_SOURCES})
  get_filename_component(name ${source} NAME)
  set(object ${ZIMG_E2E_OUT}/obj/${name}.o)
  set(lang_flags)
  if(source MATCHES "\\.cpp$")
    set(lang_flags -std=c++20 -fno-exceptions -fno-rtti)
  endif()
  add_custom_command(OUTPUT ${object}
    COMMAND ${ZIMG_E2E_CLANG} ${ZIMG_E2E_KERNEL_FLAGS} ${lang_flags} -c ${source} -o ${object}
    DEPENDS ${source} ${ZIMG_E2E_KERNEL_DIR}/kernel.h VERBATIM)
  list(APPEND ZIMG_E2E_KERNEL_OBJECTS ${object})
endforeach()
# One flat image from the kernel's objects; extra link options shape a variant.
function(zimg_e2e_link_kernel name)
  set(elf ${ZIMG_E2E_OUT}/${name}.elf)
  add_custom_command(OUTPUT ${ZIMG_E2E_OUT}/${name}.bin
    BYPRODUCTS ${elf}
    COMMAND ${ZIMG_E2E_LLD} -pie --no-dynamic-linker --gc-sections --fatal-warnings ${ARGN}
      -T ${ZIMG_E2E_KERNEL_DIR}/kernel.ld -o ${elf} ${ZIMG_E2E_KERNEL_OBJECTS}
    COMMAND ${CMAKE_COMMAND} -DREADELF=${ZIMG_E2E_READELF} -DELF=${elf}
      -P ${ZIMG_E2E_KERNEL_DIR}/no_relocations.cmake
    COMMAND ${ZIMG_E2E_OBJCOPY} -O binary ${elf} ${ZIMG_E2E_OUT}/${name}.bin
    DEPENDS ${ZIMG_E2E_KERNEL_OBJECTS} ${ZIMG_E2E_KERNEL_DIR}/kernel.ld
      ${ZIMG_E2E_KERNEL_DIR}/no_relocations.cmake
    COMMENT "Linking the end-to-end test kernel ${name}" VERBATIM)
endfunction()
zimg_e2e_link_kernel(kernel)
# The large kernel's data and stack begin 12 MiB in: its code region is that large.
set(ZIMG_E2E_LARGE_KERNEL ${ZIMG_E2E_OUT}/kernel-large.bin)
zimg_e2e_link_kernel(kernel-large --defsym=kernel_data_at=0xc00000)
add_custom_target(zimg_e2e_kernel ALL DEPENDS ${ZIMG_E2E_KERNEL} ${ZIMG_E2E_LARGE_KERNEL})

# The packer's own default names the stub directory (ZIMG_STUB_DIR of the zimg tool).
set(ZIMG_E2E_ENV ZIMG_TOOL=$<TARGET_FILE:zimg> ZIMG_E2E_KERNEL=${ZIMG_E2E_KERNEL}
  ZIMG_E2E_LARGE_KERNEL=${ZIMG_E2E_LARGE_KERNEL} ZIMG_E2E_LAUNCHER_STUB=${ZIMG_E2E_OUT}/launcher-stub)
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/scenarios.py --list
  OUTPUT_VARIABLE ZIMG_E2E_SCENARIOS OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE listed)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tests/e2e/scenarios.py ${CMAKE_SOURCE_DIR}/tests/e2e/runner.py
  ${CMAKE_SOURCE_DIR}/tests/e2e/uboot_scenarios.py)
if(NOT listed EQUAL 0)
  message(WARNING "tests/e2e/scenarios.py --list failed: no end-to-end tests")
  set(ZIMG_E2E_SCENARIOS "")
endif()
string(REPLACE "\n" ";" ZIMG_E2E_SCENARIOS "${ZIMG_E2E_SCENARIOS}")
foreach(scenario ${ZIMG_E2E_SCENARIOS})
  add_test(NAME e2e.${scenario}
    COMMAND ${CMAKE_COMMAND} -E env ${ZIMG_E2E_ENV}
      ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/scenarios.py ${scenario})
  set_tests_properties(e2e.${scenario} PROPERTIES TIMEOUT 240 LABELS e2e)
endforeach()

# The Secure Boot launcher: a stub directory like the packer's, around our own small entry
# point (tests/e2e/launcher), so that `zimg pack --stub-dir` links it into a signed-able image.
set(ZIMG_E2E_LAUNCHER_DIR ${ZIMG_E2E_OUT}/launcher-stub)
file(MAKE_DIRECTORY ${ZIMG_E2E_LAUNCHER_DIR}/obj)
set(ZIMG_E2E_LAUNCHER_OBJECTS)
foreach(source tests/e2e/launcher/launcher.cpp image/target_payload.cpp image/payload_marks.S
    image/link/header.S)
  get_filename_component(name ${source} NAME)
  set(object ${ZIMG_E2E_LAUNCHER_DIR}/obj/${name}.o)
  set(lang_flags)
  if(source MATCHES "\\.cpp$")
    set(lang_flags -std=c++20 -fno-exceptions -fno-rtti)
  endif()
  add_custom_command(OUTPUT ${object}
    COMMAND ${ZIMG_E2E_CLANG} ${ZIMG_E2E_KERNEL_FLAGS} ${lang_flags} -c
      ${CMAKE_SOURCE_DIR}/${source} -o ${object}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} VERBATIM)
  if(NOT source STREQUAL "image/link/header.S")
    list(APPEND ZIMG_E2E_LAUNCHER_OBJECTS ${object})
  endif()
endforeach()
find_program(ZIMG_E2E_AR llvm-ar REQUIRED)
add_custom_command(OUTPUT ${ZIMG_E2E_LAUNCHER_DIR}/libzimg_stub.a
  BYPRODUCTS ${ZIMG_E2E_LAUNCHER_DIR}/header.o ${ZIMG_E2E_LAUNCHER_DIR}/zimg.ld
    ${ZIMG_E2E_LAUNCHER_DIR}/check-link
  COMMAND ${CMAKE_COMMAND} -E rm -f ${ZIMG_E2E_LAUNCHER_DIR}/libzimg_stub.a
  COMMAND ${ZIMG_E2E_AR} rcsD ${ZIMG_E2E_LAUNCHER_DIR}/libzimg_stub.a ${ZIMG_E2E_LAUNCHER_OBJECTS}
  COMMAND ${CMAKE_COMMAND} -E copy ${ZIMG_E2E_LAUNCHER_DIR}/obj/header.S.o
    ${ZIMG_E2E_LAUNCHER_DIR}/header.o
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/image/link/zimg.ld
    ${CMAKE_SOURCE_DIR}/scripts/check-link ${ZIMG_E2E_LAUNCHER_DIR}
  DEPENDS ${ZIMG_E2E_LAUNCHER_OBJECTS} ${ZIMG_E2E_LAUNCHER_DIR}/obj/header.S.o
    ${CMAKE_SOURCE_DIR}/image/link/zimg.ld ${CMAKE_SOURCE_DIR}/scripts/check-link VERBATIM)
add_custom_target(zimg_e2e_launcher ALL DEPENDS ${ZIMG_E2E_LAUNCHER_DIR}/libzimg_stub.a)
