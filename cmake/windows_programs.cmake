# Windows programs of this project, built with mingw-w64 (installed by scripts/setup) for game clients
# that run through wine.
#
#   velmor_windows_program(OUTPUT ${dir}/name.exe SOURCE file.c [DEPENDS header.h...])   # a rule; add the output to a target
#   velmor_embed_binary(INPUT file.exe OUTPUT gen.cc SYMBOL kName)  # the bytes as a C++ array in velmor::game

find_program(VELMOR_MINGW_CC x86_64-w64-mingw32-gcc REQUIRED)

function(velmor_windows_program)
  cmake_parse_arguments(ARG "" "OUTPUT;SOURCE" "DEPENDS" ${ARGN})
  get_filename_component(dir ${ARG_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${VELMOR_MINGW_CC} -std=c11 -Os -s -Wall -Wextra -Werror -static -o ${ARG_OUTPUT} ${ARG_SOURCE}
    DEPENDS ${ARG_SOURCE} ${ARG_DEPENDS}
    COMMENT "Building the Windows program ${ARG_OUTPUT}"
    VERBATIM)
endfunction()

function(velmor_embed_binary)
  cmake_parse_arguments(ARG "" "INPUT;OUTPUT;SYMBOL" "" ${ARGN})
  add_custom_command(OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_INPUT} -DOUTPUT=${ARG_OUTPUT} -DSYMBOL=${ARG_SYMBOL}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_binary_script.cmake
    DEPENDS ${ARG_INPUT} ${CMAKE_SOURCE_DIR}/cmake/embed_binary_script.cmake
    VERBATIM)
endfunction()
