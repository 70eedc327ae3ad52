# Checks of the linked image: no floating-point or vector instructions in
# its 64-bit objects, no relocations in the link, and links that break the
# rules are refused.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME build_image_no_fp_state
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check-image-objects.sh ${CMAKE_BINARY_DIR}/image/image-objects.txt)
add_test(NAME build_image_link_rules
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check-link-rules.sh ${CMAKE_BINARY_DIR}/image/varnu-pm.elf
                 ${CMAKE_BINARY_DIR}/image/image-objects.txt ${CMAKE_SOURCE_DIR}/image/image.lds
                 ${CMAKE_CURRENT_BINARY_DIR}/link-rules)
add_test(NAME build_image_file_layout
         COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/check-image-file.sh $<TARGET_FILE:varnu-mkimage>
                 ${CMAKE_BINARY_DIR}/image/varnu.img ${CMAKE_CURRENT_BINARY_DIR}/image-file)
# 32-bit code that 64-bit code may call: the same operations both ways.
add_test(NAME build_cpu_check_decodes_alike
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_decodes_alike.py
                 ${CMAKE_BINARY_DIR}/image/varnu-pm.elf cpu_support_check)
# Every header value of the finished file and the build words' widths.
add_test(NAME build_image_values
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_image_values.py
                 --image ${CMAKE_BINARY_DIR}/image/varnu.img --pm ${CMAKE_BINARY_DIR}/image/varnu-pm.elf
                 --setup ${CMAKE_BINARY_DIR}/image/setup.elf --report ${CMAKE_BINARY_DIR}/image/varnu.img.report)
# The version text and build_id_text name the same build, anew each build.
add_test(NAME build_version_text
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_version_text.py
                 --image ${CMAKE_BINARY_DIR}/image/varnu.img --pm ${CMAKE_BINARY_DIR}/image/varnu-pm.elf
                 --cmake ${CMAKE_COMMAND} --generator ${CMAKE_SOURCE_DIR}/placement/gen_build_id.cmake)
set_tests_properties(build_image_no_fp_state build_image_link_rules build_image_file_layout
                     build_cpu_check_decodes_alike build_image_values build_version_text
                     PROPERTIES LABELS build)
# The image of the sample kernel's link with init sections carries only what
# the kernel loads: no debug information.
add_test(NAME build_payload_loaded_only
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/check_payload_loaded_only.py
                 --image ${CMAKE_BINARY_DIR}/image/varnu-init.img
                 --kernel $<TARGET_FILE:varnu-sample-init.elf>)
set_tests_properties(build_payload_loaded_only PROPERTIES LABELS build)
# A kernel path that names no file stops the configure step, naming it.
add_test(NAME build_kernel_elf_missing
         COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${CMAKE_CURRENT_BINARY_DIR}/kernel-elf-missing
                 -DVARNU_KERNEL_ELF=/nonexistent/varnu-kernel.elf)
set_tests_properties(build_kernel_elf_missing PROPERTIES LABELS build
  PASS_REGULAR_EXPRESSION "VARNU_KERNEL_ELF names /nonexistent/varnu-kernel.elf, which is not a file")
# A kernel file that has gone after a configure took it leaves only its
# image out; an empty path goes back to the sample kernel's images.
add_test(NAME build_kernel_elf_gone
         COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/kernel-elf-gone
                 -DKERNEL=$<TARGET_FILE:varnu-sample.elf> -DLIST=${CMAKE_BINARY_DIR}/image/image-targets.txt
                 -DCONFIGURED=${VARNU_KERNEL_ELF} -P ${CMAKE_CURRENT_SOURCE_DIR}/check_kernel_elf_gone.cmake)
set_tests_properties(build_kernel_elf_gone PROPERTIES LABELS build)
