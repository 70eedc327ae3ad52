# Globals that code running before the image moves itself writes or relies on
# must be initialised data: the move carries .data, but .bss is cleared only
# after the move (by continue_after_move), wiping whatever was stored there.
# The build fails when a symbol listed in init_data_symbols.txt is missing
# from the image objects or is not initialised data.

set(init_data_script ${CMAKE_CURRENT_SOURCE_DIR}/check_init_data.cmake)

# varnu_init_data_check(LIST_FILE <objects file> SYMBOLS <symbols file>):
# the command that runs the check.
function(varnu_init_data_command out objects symbols)
  set(${out} ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOBJECT_LIST=${objects} -DSYMBOLS=${symbols}
      -P ${init_data_script} PARENT_SCOPE)
endfunction()

get_property(image_components GLOBAL PROPERTY VARNU_IMAGE_COMPONENTS)
set(image_objects)
set(objects_content "")
foreach(c ${image_components})
  list(APPEND image_objects $<TARGET_OBJECTS:${c}>)
  string(APPEND objects_content "$<JOIN:$<TARGET_OBJECTS:${c}>,\n>\n")
endforeach()
set(objects_file ${CMAKE_CURRENT_BINARY_DIR}/image_objects.txt)
file(GENERATE OUTPUT ${objects_file} CONTENT "${objects_content}")

varnu_init_data_command(check_cmd ${objects_file} ${CMAKE_CURRENT_SOURCE_DIR}/init_data_symbols.txt)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/init_data.ok
  COMMAND ${check_cmd}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/init_data.ok
  DEPENDS ${image_objects} ${objects_file} ${CMAKE_CURRENT_SOURCE_DIR}/init_data_symbols.txt
          ${init_data_script}
  COMMENT "Checking that globals used before the move are initialised data"
  VERBATIM)
add_custom_target(check_init_data ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/init_data.ok)
# The objects come from other directories: build their targets first.
if(image_components)
  add_dependencies(check_init_data ${image_components})
endif()

# The check itself is tested on a fixture object with one global of each
# kind, so a check that stopped seeing .bss would be noticed.
add_library(init_data_fixture OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/init_data_fixture.cpp)
target_compile_options(init_data_fixture PRIVATE ${VARNU_IMAGE64_FLAGS})
target_include_directories(init_data_fixture PRIVATE ${CMAKE_SOURCE_DIR})
set(fixture_objects ${CMAKE_CURRENT_BINARY_DIR}/init_data_fixture_objects.txt)
file(GENERATE OUTPUT ${fixture_objects} CONTENT "$<JOIN:$<TARGET_OBJECTS:init_data_fixture>,\n>\n")
foreach(kind marked unmarked constant missing)
  set(symbols ${CMAKE_CURRENT_BINARY_DIR}/init_data_fixture_${kind}.txt)
  file(WRITE ${symbols} "# fixture\nvarnu::fixture_${kind}\n")
  varnu_init_data_command(cmd ${fixture_objects} ${symbols})
  add_test(NAME build_init_data_check_${kind} COMMAND ${cmd})
  set_tests_properties(build_init_data_check_${kind} PROPERTIES LABELS build)
  if(NOT kind STREQUAL "marked")
    set_tests_properties(build_init_data_check_${kind} PROPERTIES WILL_FAIL TRUE)
  endif()
endforeach()
