# libFuzzer targets: every tests/fuzz/<name>_fuzz.cpp becomes the executable fuzz_<name>, and
# CTest runs it for a few seconds, with a fixed seed, on the seed corpus in
# tests/fuzz/corpus/<name>/ as the test fuzz.<name>.
#
# The Part code and the fake firmware are compiled a second time with coverage and address /
# undefined-behaviour sanitizers, so the fuzzer sees the code it is exploring and every stray
# access in it is reported where it happens.
#
# This file is also the CTest driver of one run (cmake -P): it gives the fuzzer a fresh work
# folder for the inputs it finds, so the committed seed corpus is never written to.

if(CMAKE_SCRIPT_MODE_FILE)
  file(REMOVE_RECURSE ${ZIMG_FUZZ_WORK})
  file(MAKE_DIRECTORY ${ZIMG_FUZZ_WORK})
  execute_process(
    COMMAND ${ZIMG_FUZZ_EXE} -seed=1 -runs=${ZIMG_FUZZ_RUNS} -max_total_time=${ZIMG_FUZZ_SECONDS}
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
            -artifact_prefix=${ZIMG_FUZZ_WORK}/ ${ZIMG_FUZZ_WORK} ${ZIMG_FUZZ_SEEDS}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "fuzzer failed (${result}); the failing input is in ${ZIMG_FUZZ_WORK}")
  endif()
  return()
endif()

file(GLOB ZIMG_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
if(NOT ZIMG_FUZZ_SOURCES)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(STATUS "Fuzz targets skipped: libFuzzer needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  return()
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,address,undefined")
check_cxx_source_compiles([[
#include <stddef.h>
#include <stdint.h>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }
]] ZIMG_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(NOT ZIMG_HAVE_LIBFUZZER)
  message(STATUS "Fuzz targets skipped: this clang cannot link -fsanitize=fuzzer")
  return()
endif()

set(ZIMG_FUZZ_RUNS 200000 CACHE STRING "Inputs each fuzz.<name> test runs at most")
set(ZIMG_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz.<name> test runs at most")
set(ZIMG_FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer -g)
set(ZIMG_FUZZ_LINK -fsanitize=fuzzer,address,undefined)

add_library(zimg_fuzz_parts STATIC ${ZIMG_PART_SOURCES})
target_include_directories(zimg_fuzz_parts PUBLIC ${CMAKE_SOURCE_DIR} ${FDT_INCLUDE_DIR})
target_compile_options(zimg_fuzz_parts PRIVATE ${ZIMG_WARNINGS} -fno-exceptions -fno-rtti
                       ${ZIMG_FUZZ_INSTRUMENT})
target_link_libraries(zimg_fuzz_parts PUBLIC PkgConfig::ZSTD ${FDT_LIBRARY})

add_library(zimg_fuzz_fakefw STATIC ${ZIMG_FAKEFW_SOURCES})
target_include_directories(zimg_fuzz_fakefw PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(zimg_fuzz_fakefw PRIVATE ${ZIMG_WARNINGS} ${ZIMG_FUZZ_INSTRUMENT})
target_link_libraries(zimg_fuzz_fakefw PUBLIC zimg_fuzz_parts)
# The same static cycle as the test build: the Part code's host seams live in the fake.
target_link_libraries(zimg_fuzz_parts INTERFACE zimg_fuzz_fakefw)

foreach(fuzz_source ${ZIMG_FUZZ_SOURCES})
  get_filename_component(fuzz_file ${fuzz_source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" fuzz_name ${fuzz_file})
  set(exe fuzz_${fuzz_name})
  add_executable(${exe} ${fuzz_source})
  target_compile_options(${exe} PRIVATE ${ZIMG_WARNINGS} ${ZIMG_FUZZ_INSTRUMENT})
  target_link_options(${exe} PRIVATE ${ZIMG_FUZZ_LINK})
  target_link_libraries(${exe} PRIVATE zimg_fuzz_fakefw)
  set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${fuzz_name})
  if(NOT IS_DIRECTORY ${seeds})
    message(WARNING "${exe}: no seed corpus in ${seeds}")
  endif()
  add_test(NAME fuzz.${fuzz_name}
    COMMAND ${CMAKE_COMMAND} -DZIMG_FUZZ_EXE=$<TARGET_FILE:${exe}>
            -DZIMG_FUZZ_WORK=${CMAKE_BINARY_DIR}/fuzz-work/${fuzz_name} -DZIMG_FUZZ_SEEDS=${seeds}
            -DZIMG_FUZZ_RUNS=${ZIMG_FUZZ_RUNS} -DZIMG_FUZZ_SECONDS=${ZIMG_FUZZ_SECONDS}
            -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(fuzz.${fuzz_name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endforeach()
