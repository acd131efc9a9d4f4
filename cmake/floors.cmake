# One static library per source folder, each seeing only its own headers and those of the libraries it
# declares. Headers are included as "<folder>/<file>.h"; every library gets an include root of its own in
# the build folder holding a link to its folder (or to single headers), so an include of a folder that a
# library does not depend on fails to compile instead of slipping through a shared include path.
#
#   velmor_floor(NAME velmor_patcher FOLDER patcher
#                PUBLIC velmor_core ... PRIVATE ZLIB::ZLIB ...)
#   velmor_floor(NAME velmor_shell_interface FOLDER app HEADERS shell.h SOURCES shell.cc PUBLIC velmor_core)

set(VELMOR_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include)

function(velmor_floor)
  cmake_parse_arguments(ARG "" "NAME;FOLDER" "HEADERS;SOURCES;EXCLUDE;PUBLIC;PRIVATE" ${ARGN})
  set(src ${CMAKE_SOURCE_DIR}/src/${ARG_FOLDER})
  set(root ${VELMOR_INCLUDE_ROOTS}/${ARG_NAME})
  get_filename_component(link_parent ${root}/${ARG_FOLDER} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})

  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${src}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${src}/*.cc)
    list(FILTER sources EXCLUDE REGEX "_main\\.cc$")
    foreach(pattern ${ARG_EXCLUDE})
      list(FILTER sources EXCLUDE REGEX "${pattern}")
    endforeach()
  endif()

  if(ARG_HEADERS)
    file(MAKE_DIRECTORY ${root}/${ARG_FOLDER})
    foreach(h ${ARG_HEADERS})
      file(CREATE_LINK ${src}/${h} ${root}/${ARG_FOLDER}/${h} SYMBOLIC)
    endforeach()
  elseif(NOT EXISTS ${root}/${ARG_FOLDER})
    file(CREATE_LINK ${src} ${root}/${ARG_FOLDER} SYMBOLIC)
  endif()

  add_library(${ARG_NAME} STATIC ${sources})
  target_include_directories(${ARG_NAME} PUBLIC ${root})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
