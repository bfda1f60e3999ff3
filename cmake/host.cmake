# Host build: the Part sources compiled unchanged against the fake firmware, GoogleTest
# through CTest, and the host tools.
enable_testing()
include(GoogleTest)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
find_library(FDT_LIBRARY fdt REQUIRED)
find_path(FDT_INCLUDE_DIR libfdt.h REQUIRED)

set(ZIMG_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
set(ZIMG_SANITIZE "" CACHE STRING "Sanitizers for every host binary, e.g. address,undefined")
if(ZIMG_SANITIZE)
  add_compile_options(-fsanitize=${ZIMG_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZIMG_SANITIZE})
endif()

add_library(zimg_parts STATIC ${ZIMG_PART_SOURCES})
target_include_directories(zimg_parts PUBLIC ${CMAKE_SOURCE_DIR} ${FDT_INCLUDE_DIR})
target_compile_options(zimg_parts PRIVATE ${ZIMG_WARNINGS} -fno-exceptions -fno-rtti)
target_link_libraries(zimg_parts PUBLIC PkgConfig::ZSTD ${FDT_LIBRARY})

# The fake firmware and the host side of the seams (CPU, payload).
file(GLOB ZIMG_FAKEFW_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakefw/*.cpp)
list(FILTER ZIMG_FAKEFW_SOURCES EXCLUDE REGEX "_test\\.cpp$")
add_library(zimg_fakefw STATIC ${ZIMG_FAKEFW_SOURCES})
target_include_directories(zimg_fakefw PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(zimg_fakefw PRIVATE ${ZIMG_WARNINGS})
target_link_libraries(zimg_fakefw PUBLIC zimg_parts)
# The Part code's host seams (CPU, payload) live in the fake firmware library: a static cycle.
target_link_libraries(zimg_parts INTERFACE zimg_fakefw)

# One test binary per test file, so a test that does not build or link yet stops nothing else.
foreach(dir lib firmware boot tables fakefw image reliability)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  foreach(test_source ${tests})
    get_filename_component(test_name ${test_source} NAME_WE)
    set(exe test_${dir}_${test_name})
    add_executable(${exe} ${test_source})
    target_compile_options(${exe} PRIVATE ${ZIMG_WARNINGS})
    target_link_libraries(${exe} PRIVATE zimg_fakefw GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${exe} TEST_PREFIX "${dir}." DISCOVERY_TIMEOUT 60)
  endforeach()
endforeach()

# Further host pieces (tools, fuzz targets, end-to-end tests) add themselves here.
file(GLOB ZIMG_HOST_EXTRAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/host-*.cmake)
foreach(extra ${ZIMG_HOST_EXTRAS})
  include(${extra})
endforeach()
