# VARNU_KERNEL_ELF through the configure steps a user takes, in a small
# project that takes the kernel path as the build does
# (cmake/kernel_elf.cmake): a kernel file that has gone since a configure
# took it only warns and leaves the kernel out, so that the sample kernel's
# images (and tools/boot-sample.sh) go on building; a new path that names no
# file still stops the configure; an empty path goes back to no kernel.
# Then the build's own image list: the sample kernel's images, and the
# kernel's exactly when one is configured.
#   cmake -DSOURCE=... -DWORK=... -DKERNEL=<a file> -DLIST=<image-targets.txt>
#         -DCONFIGURED=<the build's VARNU_KERNEL_ELF> -P check_kernel_elf_gone.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/project)
file(WRITE ${WORK}/project/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(kernel_elf_check NONE)
include(${SOURCE}/cmake/kernel_elf.cmake)
file(WRITE \${CMAKE_BINARY_DIR}/taken.txt \"\${VARNU_KERNEL_ELF}\")
")
set(build ${WORK}/build)
set(kernel ${WORK}/kernel.elf)
file(COPY_FILE ${KERNEL} ${kernel})

# configure(OK|FAIL TAKEN ARGS...): the configure's outcome and the kernel
# path it took ("-" for none); its messages in `err`, one blank between
# words (CMake wraps them).
function(configure outcome taken)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/project -B ${build} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  string(REGEX REPLACE "[ \t\n]+" " " stderr "${stderr}")
  set(err "${stderr}" PARENT_SCOPE)
  if(outcome STREQUAL "OK" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "configure ${ARGN} failed:\n${stdout}${stderr}")
  elseif(outcome STREQUAL "FAIL")
    if(rc EQUAL 0)
      message(FATAL_ERROR "configure ${ARGN} passed, expected to stop:\n${stdout}${stderr}")
    endif()
    return()
  endif()
  file(READ ${build}/taken.txt got)
  if(taken STREQUAL "-")
    set(taken "")
  endif()
  if(NOT got STREQUAL taken)
    message(FATAL_ERROR "configure ${ARGN} took the kernel '${got}', expected '${taken}'")
  endif()
endfunction()

function(expect_message text)
  string(FIND "${err}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no message '${text}' in:\n${err}")
  endif()
endfunction()

configure(OK ${kernel} -DVARNU_KERNEL_ELF=${kernel})

file(REMOVE ${kernel})
configure(OK - )
expect_message("VARNU_KERNEL_ELF names ${kernel}, which is gone: image/varnu-kernel.img is not built")
# Given again, the same path is the same kernel that has gone.
configure(OK - -DVARNU_KERNEL_ELF=${kernel})
expect_message("which is gone")

# A mistyped path stops the configure, and every configure after it until
# the path is mended; the message names both ways to mend it.
configure(FAIL - -DVARNU_KERNEL_ELF=${WORK}/other.elf)
set(mend "configure again with the kernel's path (cmake -S ${WORK}/project -B ${build} -DVARNU_KERNEL_ELF=/path/to/kernel.elf), or with -DVARNU_KERNEL_ELF= for the sample kernel's images alone")
expect_message("VARNU_KERNEL_ELF names ${WORK}/other.elf, which is not a file: ${mend}")
configure(FAIL -)
expect_message("VARNU_KERNEL_ELF names ${WORK}/other.elf, which is not a file: ${mend}")

configure(OK - -DVARNU_KERNEL_ELF=)
string(FIND "${err}" "VARNU_KERNEL_ELF" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "a message about VARNU_KERNEL_ELF without one:\n${err}")
endif()

file(COPY_FILE ${KERNEL} ${kernel})
configure(OK ${kernel} -DVARNU_KERNEL_ELF=${kernel})
file(REMOVE ${kernel})
file(MAKE_DIRECTORY ${kernel})
configure(OK - )
expect_message("which is gone")

# The build's image list.
file(READ ${LIST} list)
foreach(line "varnu.img varnu_image" "varnu-gapped.img varnu_gapped_image" "varnu-init.img varnu_init_image")
  string(FIND "${list}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no '${line}' in ${LIST}:\n${list}")
  endif()
endforeach()
string(FIND "${list}" "varnu-kernel.img varnu_kernel_image\n" at)
if(CONFIGURED AND EXISTS "${CONFIGURED}" AND at EQUAL -1)
  message(FATAL_ERROR "the kernel ${CONFIGURED} is configured, but not in ${LIST}:\n${list}")
elseif(NOT (CONFIGURED AND EXISTS "${CONFIGURED}") AND NOT at EQUAL -1)
  message(FATAL_ERROR "no kernel is configured, but ${LIST} names one:\n${list}")
endif()
