# The boot parameter page's header is shared by the 16-bit setup program, the
# 32-bit entry and the 64-bit image. Its compile-time layout checks must hold
# in all three builds, so the header is compiled with each build's flags.
foreach(bits 16 32 64)
  add_library(page_layout_check_${bits} OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/page_layout_check.cpp)
  target_include_directories(page_layout_check_${bits} PRIVATE ${CMAKE_SOURCE_DIR})
endforeach()
target_compile_options(page_layout_check_16 PRIVATE ${VARNU_IMAGE16_FLAGS})
target_compile_options(page_layout_check_32 PRIVATE ${VARNU_IMAGE32_FLAGS})
target_compile_options(page_layout_check_64 PRIVATE ${VARNU_IMAGE64_FLAGS})
