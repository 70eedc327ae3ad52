# cmake -DNM=<nm> -DOBJECT_LIST=<file of object paths> -DSYMBOLS=<file> -P check_init_data.cmake
# Fails unless every symbol named in SYMBOLS is defined in one of the objects
# as initialised data (nm type d or D).

file(STRINGS "${OBJECT_LIST}" objects)
list(FILTER objects EXCLUDE REGEX "^[ \t]*$")
if(NOT objects)
  message(FATAL_ERROR "no image objects listed in ${OBJECT_LIST}")
endif()

file(STRINGS "${SYMBOLS}" lines)
set(wanted)
foreach(line ${lines})
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  list(APPEND wanted "${line}")
endforeach()

execute_process(COMMAND ${NM} -C --defined-only ${objects}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the image objects")
endif()

# Symbol name -> nm type letter.
string(REGEX MATCHALL "[^\n]+" entries "${listing}")
foreach(entry ${entries})
  if(entry MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_2}" key)
    set(type_of_${key} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(failed FALSE)
foreach(sym ${wanted})
  string(MAKE_C_IDENTIFIER "${sym}" key)
  if(NOT DEFINED type_of_${key})
    message(SEND_ERROR "${sym}: not defined in any image object")
    set(failed TRUE)
  elseif(NOT type_of_${key} MATCHES "^[dD]$")
    if(type_of_${key} MATCHES "^[bBcC]$")
      set(where "zero-initialised data (.bss), which is cleared after the move")
    else()
      set(where "a section of nm type '${type_of_${key}}'")
    endif()
    message(SEND_ERROR "${sym}: lies in ${where}; it must be initialised data (VARNU_INIT_DATA)")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "globals used before the move are not all initialised data")
endif()
