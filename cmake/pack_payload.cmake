# varnu_pack_payload(PREFIX KERNEL_TARGET_OR_FILE [STALE]...): packs a kernel
# at build time into PREFIX.bin (the payload), PREFIX.S (payload and words
# for the image) and PREFIX_words.h (the words as macros); the target named
# after PREFIX's file name stands for the three. Every target that uses them
# depends on that one target: several targets of one folder naming the files
# themselves would each run the packer, at the same time in a parallel
# build, over the same files.
#
# The three and every STALE file (what an earlier kernel's payload was made
# into: its image, the image's report, the linked protected-mode part) are
# removed before the packer runs, so that whatever ends the packer without a
# payload (a refusal, a crash, a signal) leaves no image of an earlier kernel
# to boot by mistake. They are out of date once the packer has to run again.
function(varnu_pack_payload prefix kernel)
  if(TARGET ${kernel})
    set(kernel_file $<TARGET_FILE:${kernel}>)
  else()
    set(kernel_file ${kernel})
  endif()
  set(outputs ${prefix}.bin ${prefix}.S ${prefix}_words.h)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${outputs} ${ARGN}
    COMMAND pack_payload --kernel ${kernel_file} --payload ${prefix}.bin
            --asm ${prefix}.S --words-header ${prefix}_words.h
    DEPENDS pack_payload ${kernel}
    COMMENT "Packing ${kernel} into ${prefix}.bin"
    VERBATIM)
  get_filename_component(name ${prefix} NAME)
  add_custom_target(${name} DEPENDS ${outputs})
endfunction()
