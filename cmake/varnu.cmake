# Compiler flags of the two builds and the helper that declares a component.

# 64-bit image code: freestanding, position independent, general registers
# only (exception handlers save only general registers, and nothing sets up
# the FPU), no red zone (handlers run on the interrupted stack).
set(VARNU_IMAGE64_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -mno-red-zone -mgeneral-regs-only -fno-stack-protector
  -fno-stack-clash-protection -fcf-protection=none
  -fPIE -fvisibility=hidden -fno-plt -fno-common -fno-threadsafe-statics
  -fno-tree-loop-distribute-patterns -fno-jump-tables
  -O2 -g -Wall -Wextra -Wno-unused-parameter
  -include ${CMAKE_SOURCE_DIR}/runtime/image_visibility.h
  -DVARNU_IMAGE=1)

# 32-bit and 16-bit image code (entry code, setup program). Debian's compiler
# defaults to PIE, so these need -fno-pic; there is no 32-bit libgcc, so
# nothing here may need 64-bit division helpers.
set(VARNU_IMAGE32_FLAGS
  -m32 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -fno-unwind-tables -mgeneral-regs-only -fno-stack-protector -fno-pic
  -fcf-protection=none -fno-common -fno-threadsafe-statics
  -fno-tree-loop-distribute-patterns -Os -g -Wall -Wextra
  -Wno-unused-parameter -DVARNU_IMAGE=1 -DVARNU_IMAGE32=1)
set(VARNU_IMAGE16_FLAGS
  -m16 -march=i386 -ffreestanding -fno-exceptions -fno-rtti
  -fno-asynchronous-unwind-tables -fno-unwind-tables -mgeneral-regs-only
  -fno-stack-protector -fno-pic -fcf-protection=none -fno-common
  -fno-threadsafe-statics -fno-tree-loop-distribute-patterns -Os -g -Wall
  -Wextra -Wno-unused-parameter -DVARNU_IMAGE=1 -DVARNU_IMAGE16=1)

set(VARNU_HOST_FLAGS -O1 -g -Wall -Wextra -Wno-unused-parameter -DVARNU_HOST=1)
set(VARNU_SAN_FLAGS)
if(VARNU_SANITIZE)
  set(VARNU_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
endif()

# Every image component's objects are collected here for the image link.
set_property(GLOBAL PROPERTY VARNU_IMAGE_COMPONENTS "")

# varnu_host_library(NAME SOURCES ... DEPENDS ...): NAME_host, the host build
# of a component: a static library, sanitised, linked to the fakes that stand
# in for the hardware and to the host builds of the components it needs.
function(varnu_host_library name)
  cmake_parse_arguments(C "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name}_host STATIC ${C_SOURCES})
  target_compile_options(${name}_host PRIVATE ${VARNU_HOST_FLAGS} ${VARNU_SAN_FLAGS})
  target_include_directories(${name}_host PUBLIC ${CMAKE_SOURCE_DIR} ${VARNU_GEN_DIR})
  target_compile_definitions(${name}_host PUBLIC VARNU_HOST=1)
  target_link_options(${name}_host PUBLIC ${VARNU_SAN_FLAGS})
  foreach(dep ${C_DEPENDS})
    target_link_libraries(${name}_host PUBLIC ${dep}_host)
  endforeach()
  target_link_libraries(${name}_host PUBLIC varnu_fakes)
endfunction()

# varnu_component(NAME SOURCES a.cpp b.S ... [HOST_SOURCES ...] [IMAGE_SOURCES ...]
#                 [DEPENDS other_component ...])
# Creates NAME_image (object library, 64-bit image flags) and NAME_host
# (static library for the host tests, sanitised, linked to the fakes).
function(varnu_component name)
  cmake_parse_arguments(C "" "" "SOURCES;HOST_SOURCES;IMAGE_SOURCES;DEPENDS" ${ARGN})
  add_library(${name}_image OBJECT ${C_SOURCES} ${C_IMAGE_SOURCES})
  target_compile_options(${name}_image PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${VARNU_IMAGE64_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${VARNU_IMAGE64_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:-DVARNU_IMAGE=1>)
  target_include_directories(${name}_image PRIVATE ${CMAKE_SOURCE_DIR} ${VARNU_GEN_DIR})
  set_property(GLOBAL APPEND PROPERTY VARNU_IMAGE_COMPONENTS ${name}_image)

  varnu_host_library(${name} SOURCES ${C_SOURCES} ${C_HOST_SOURCES} DEPENDS ${C_DEPENDS})
endfunction()

# The time limit of each unit test and build check: a hung one fails with its
# name instead of holding the run. The longest of them take under half a
# minute here (the disassembler comparison, which has its own 300 s, and the
# packer's test), so a slow or busy host stays far below the limit.
set(VARNU_TEST_TIMEOUT 300)

# varnu_test(NAME SOURCES ... LIBS ... [LABELS ...]): a GoogleTest program.
find_package(GTest REQUIRED)
function(varnu_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VARNU_HOST_FLAGS} ${VARNU_SAN_FLAGS})
  target_link_options(${name} PRIVATE ${VARNU_SAN_FLAGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} varnu_fakes GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${VARNU_TEST_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  else()
    set_tests_properties(${name} PROPERTIES LABELS unit)
  endif()
endfunction()

# varnu_component_32(NAME SOURCES a.cpp ... [ASM b.S ...] [DEPENDS ...])
# C++ that runs in 32-bit protected mode inside the 64-bit image: each source
# is compiled with -m32 to assembly, which is then assembled under .code32
# into a 64-bit object, so the 32-bit code links into the one image ELF. Such
# code must not touch globals or call 64-bit code: it would need absolute
# addresses, and the image relocates nothing of itself (the image link fails
# then). The host build is an ordinary component for the unit tests.
function(varnu_component_32 name)
  cmake_parse_arguments(C "" "" "SOURCES;ASM;DEPENDS" ${ARGN})
  set(asm_files ${C_ASM})
  foreach(src ${C_SOURCES})
    get_filename_component(base ${src} NAME_WE)
    set(s32 ${CMAKE_CURRENT_BINARY_DIR}/${base}.m32.s)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${base}.code32.s)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_CXX_COMPILER} -std=gnu++20 ${VARNU_IMAGE32_FLAGS} -fno-jump-tables
              -I${CMAKE_SOURCE_DIR} -I${VARNU_GEN_DIR} -S -o ${s32}
              ${CMAKE_CURRENT_SOURCE_DIR}/${src}
      COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/wrap-code32.sh ${s32} ${out}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${src} ${CMAKE_SOURCE_DIR}/cmake/wrap-code32.sh
      IMPLICIT_DEPENDS CXX ${CMAKE_CURRENT_SOURCE_DIR}/${src}
      COMMENT "Compiling ${src} as 32-bit code")
    list(APPEND asm_files ${out})
  endforeach()
  add_library(${name}_image OBJECT ${asm_files})
  target_include_directories(${name}_image PRIVATE ${CMAKE_SOURCE_DIR} ${VARNU_GEN_DIR})
  target_compile_options(${name}_image PRIVATE -DVARNU_IMAGE=1)
  set_property(GLOBAL APPEND PROPERTY VARNU_IMAGE_COMPONENTS ${name}_image)

  varnu_host_library(${name} SOURCES ${C_SOURCES} DEPENDS ${C_DEPENDS})
endfunction()
