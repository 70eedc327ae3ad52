# A kernel that a configure took and whose file has gone since: the next
# configure warns and leaves its image out, so that the sample kernel's
# images (and tools/boot-sample.sh) go on building; a new path that names no
# file still stops the configure; an empty VARNU_KERNEL_ELF goes back to the
# sample kernel's images alone.
#   cmake -DSOURCE=... -DWORK=... -DKERNEL=<an ELF kernel> -P check_kernel_elf_gone.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(build ${WORK}/build)
set(kernel ${WORK}/kernel.elf)
file(COPY_FILE ${KERNEL} ${kernel})

function(configure expect_ok out)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(expect_ok AND NOT rc EQUAL 0)
    message(FATAL_ERROR "configure ${ARGN} failed:\n${stdout}${stderr}")
  elseif(NOT expect_ok AND rc EQUAL 0)
    message(FATAL_ERROR "configure ${ARGN} passed, expected to stop:\n${stdout}${stderr}")
  endif()
  # CMake wraps its messages: one blank between words.
  string(REGEX REPLACE "[ \t\n]+" " " stderr "${stderr}")
  set(${out} "${stderr}" PARENT_SCOPE)
endfunction()

function(expect_kernel_image listed)
  file(READ ${build}/image/image-targets.txt list)
  string(FIND "${list}" "varnu-kernel.img varnu_kernel_image" at)
  if(listed AND at EQUAL -1)
    message(FATAL_ERROR "varnu-kernel.img is not among the images:\n${list}")
  elseif(NOT listed AND NOT at EQUAL -1)
    message(FATAL_ERROR "varnu-kernel.img is among the images:\n${list}")
  endif()
  string(FIND "${list}" "varnu.img varnu_image" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the sample kernel's image is not among the images:\n${list}")
  endif()
endfunction()

configure(TRUE err -DVARNU_KERNEL_ELF=${kernel})
expect_kernel_image(TRUE)

file(REMOVE ${kernel})
configure(TRUE err)
string(FIND "${err}" "VARNU_KERNEL_ELF names ${kernel}, which is gone: image/varnu-kernel.img is not built" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no warning about the kernel file that has gone:\n${err}")
endif()
expect_kernel_image(FALSE)

configure(FALSE err -DVARNU_KERNEL_ELF=${WORK}/other.elf)
string(FIND "${err}" "VARNU_KERNEL_ELF names ${WORK}/other.elf, which is not a file" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no refusal of the new path:\n${err}")
endif()

configure(TRUE err -DVARNU_KERNEL_ELF=)
string(FIND "${err}" "VARNU_KERNEL_ELF" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "a message about VARNU_KERNEL_ELF without one:\n${err}")
endif()
expect_kernel_image(FALSE)

# The file back under the path taken first: its image is back too.
file(COPY_FILE ${KERNEL} ${kernel})
configure(TRUE err -DVARNU_KERNEL_ELF=${kernel})
expect_kernel_image(TRUE)
