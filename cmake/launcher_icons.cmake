# The launcher's own icons (every PNG in icons/) built into the program as launcher_icons()
# (platform/icons.h), so that shortcuts can install them without the source tree.
#
#   velmor_launcher_icons(OUT_VAR)   generated/velmor/launcher_icons.cc

include(${CMAKE_CURRENT_LIST_DIR}/page_assets.cmake)  # velmor-embed

function(velmor_launcher_icons out_var)
  file(GLOB icons CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/*.png)
  set(out ${VELMOR_GENERATED_DIR}/launcher_icons.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND velmor-embed icons ${out} ${icons}
    DEPENDS velmor-embed ${icons}
    COMMENT "Embedding the launcher's icons"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
