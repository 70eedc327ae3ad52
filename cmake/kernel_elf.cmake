# VARNU_KERNEL_ELF: the kernel packed into image/varnu-kernel.img, none by
# default. A path that names no file stops the configure step. A path that
# an earlier configure took (VARNU_KERNEL_ELF_ACCEPTED) and whose file has
# gone since only leaves that image out, with a warning: the sample kernel's
# images, which the tests and tools/boot-sample.sh use, go on building. The
# cache keeps the path; for this configure VARNU_KERNEL_ELF is empty then.
set(VARNU_KERNEL_ELF "" CACHE FILEPATH "Kernel ELF packed into image/varnu-kernel.img (none by default)")
if(VARNU_KERNEL_ELF AND (NOT EXISTS "${VARNU_KERNEL_ELF}" OR IS_DIRECTORY "${VARNU_KERNEL_ELF}"))
  if(NOT VARNU_KERNEL_ELF STREQUAL "${VARNU_KERNEL_ELF_ACCEPTED}")
    # The cache keeps the path: every configure stops until it is mended.
    message(FATAL_ERROR "VARNU_KERNEL_ELF names ${VARNU_KERNEL_ELF}, which is not a file: configure again "
                        "with the kernel's path (cmake -S ${CMAKE_SOURCE_DIR} -B ${CMAKE_BINARY_DIR} "
                        "-DVARNU_KERNEL_ELF=/path/to/kernel.elf), or with -DVARNU_KERNEL_ELF= for the sample "
                        "kernel's images alone")
  endif()
  message(WARNING "VARNU_KERNEL_ELF names ${VARNU_KERNEL_ELF}, which is gone: image/varnu-kernel.img "
                  "is not built until it is back (-DVARNU_KERNEL_ELF= builds the sample kernel's images alone)")
  set(VARNU_KERNEL_ELF "")
else()
  set(VARNU_KERNEL_ELF_ACCEPTED "${VARNU_KERNEL_ELF}" CACHE INTERNAL "")
endif()
