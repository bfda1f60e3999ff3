# Benchmark programs for scripts/bench (tests/bench/). Not tests themselves; a quick smoke of
# scripts/bench runs under CTest.
#   bench_decode        a bare decode with the host's zstd, the one the host boot uses
#   bench_decode_ref    the same decode with zstd's sources built plainly at -O2
#   bench_decode_stub   the same decode with zstd's sources built with the stub's options
#   bench_boot          a whole zimg_entry boot against the fake firmware
#   bench_compress      one compression with the host's zstd, the yardstick of zimg pack's time
# The two source builds leave out what only the target has (AArch64 code generation,
# general-purpose registers only) and keep x86-64 from adding a BMI2 copy of the hot loops
# (DYNAMIC_BMI2=0), so both have one decoder, as the stub does.
include(${CMAKE_SOURCE_DIR}/cmake/zstd-decoder.cmake)

add_executable(bench_decode ${CMAKE_SOURCE_DIR}/tests/bench/decode_bench.cpp)
target_compile_options(bench_decode PRIVATE ${ZIMG_WARNINGS} -O2)
target_link_libraries(bench_decode PRIVATE PkgConfig::ZSTD)
# The compression runs in the host's libzstd, as zimg pack's does.
add_executable(bench_compress ${CMAKE_SOURCE_DIR}/tests/bench/compress_bench.cpp)
target_compile_options(bench_compress PRIVATE ${ZIMG_WARNINGS})
target_link_libraries(bench_compress PRIVATE PkgConfig::ZSTD)

if(EXISTS ${ZIMG_ZSTD_DIR}/zstd.h)
  set(ZIMG_BENCH_ZSTD_SOURCES)
  foreach(name ${ZIMG_ZSTD_UNITS})
    list(APPEND ZIMG_BENCH_ZSTD_SOURCES ${ZIMG_ZSTD_DIR}/${name}.c)
  endforeach()
  set(ZIMG_BENCH_REF_OPTIONS -O2)
  set(ZIMG_BENCH_REF_DEFINITIONS ${ZIMG_ZSTD_BASE_DEFINITIONS} DYNAMIC_BMI2=0)
  set(ZIMG_BENCH_STUB_OPTIONS ${ZIMG_ZSTD_OPT_FLAGS}
    -include ${CMAKE_SOURCE_DIR}/image/freestanding/zstd_prelude.h)
  set(ZIMG_BENCH_STUB_DEFINITIONS ${ZIMG_ZSTD_BASE_DEFINITIONS} ${ZIMG_ZSTD_SIZE_DEFINITIONS}
    DYNAMIC_BMI2=0)
  foreach(kind ref stub)
    string(TOUPPER ${kind} KIND)
    add_library(bench_zstd_${kind} STATIC ${ZIMG_BENCH_ZSTD_SOURCES})
    target_include_directories(bench_zstd_${kind} PUBLIC ${ZIMG_ZSTD_DIR})
    target_compile_options(bench_zstd_${kind} PRIVATE ${ZIMG_BENCH_${KIND}_OPTIONS})
    target_compile_definitions(bench_zstd_${kind} PRIVATE ${ZIMG_BENCH_${KIND}_DEFINITIONS})
    add_executable(bench_decode_${kind} ${CMAKE_SOURCE_DIR}/tests/bench/decode_bench.cpp)
    target_compile_options(bench_decode_${kind} PRIVATE ${ZIMG_WARNINGS} -O2)
    target_link_libraries(bench_decode_${kind} PRIVATE bench_zstd_${kind})
  endforeach()
endif()

# The boot path as the stub runs it: the Part code optimised as on the target (the test build
# leaves it unoptimised), over a fake firmware of its own build.
add_library(bench_parts STATIC ${ZIMG_PART_SOURCES})
target_include_directories(bench_parts PUBLIC ${CMAKE_SOURCE_DIR} ${FDT_INCLUDE_DIR})
target_compile_options(bench_parts PRIVATE ${ZIMG_WARNINGS} -Os -fno-exceptions -fno-rtti)
target_link_libraries(bench_parts PUBLIC PkgConfig::ZSTD ${FDT_LIBRARY})
# The processor seam is the benchmark's own (tests/bench/bench_cpu.cpp, which serves all of
# fake_cpu.h): a cleaned line costs a count, as cheap as the instruction it stands for, where
# the test bed's recorder keeps every line.
set(ZIMG_BENCH_FAKEFW_SOURCES ${ZIMG_FAKEFW_SOURCES})
list(FILTER ZIMG_BENCH_FAKEFW_SOURCES EXCLUDE REGEX "/fake_cpu\\.cpp$")
add_library(bench_fakefw STATIC ${ZIMG_BENCH_FAKEFW_SOURCES}
  ${CMAKE_SOURCE_DIR}/tests/bench/bench_cpu.cpp)
target_include_directories(bench_fakefw PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(bench_fakefw PRIVATE ${ZIMG_WARNINGS} -O2)
target_link_libraries(bench_fakefw PUBLIC bench_parts)
target_link_libraries(bench_parts INTERFACE bench_fakefw)  # the seams: a static cycle
add_executable(bench_boot ${CMAKE_SOURCE_DIR}/tests/bench/boot_bench.cpp)
target_compile_options(bench_boot PRIVATE ${ZIMG_WARNINGS} -O2)
target_link_libraries(bench_boot PRIVATE bench_fakefw)

# A quick smoke of scripts/bench on small data (no build, no QEMU): every row that can be
# measured here is measured, so a broken measurement shows up in the test run.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The packer's stub directory (host-zimgtool.cmake's cache entry; its default when not made yet).
set(ZIMG_BENCH_STUB_DIR "${CMAKE_SOURCE_DIR}/build/target/stub")
if(DEFINED ZIMG_STUB_DIR)
  set(ZIMG_BENCH_STUB_DIR "${ZIMG_STUB_DIR}")
endif()
add_test(NAME bench.smoke
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/bench --smoke --no-build
    --host ${CMAKE_BINARY_DIR} --stub-dir ${ZIMG_BENCH_STUB_DIR})
set_tests_properties(bench.smoke PROPERTIES TIMEOUT 240 LABELS bench)
