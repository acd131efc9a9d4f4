# The embedded page: the page build in ui/ and the generator that turns a folder of page files,
# and the window's settings in app-config/, into C++ sources.
#
#   velmor_page_assets(OUT_VAR NAME PAGE_DIR DEPENDS ...)  generated/NAME.cc from the files in PAGE_DIR
#   velmor_app_context(OUT_VAR)                            generated/app_context.cc
#   velmor_built_page(OUT_DIR_VAR STAMP_VAR)                runs the page build of ui/ into the build folder

pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)

if(NOT TARGET velmor-embed)
  add_executable(velmor-embed ${CMAKE_SOURCE_DIR}/tools/embed_assets.cc)
  target_link_libraries(velmor-embed PRIVATE PkgConfig::BROTLI PkgConfig::GDK_PIXBUF OpenSSL::Crypto
                        nlohmann_json::nlohmann_json)
endif()

set(VELMOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated/velmor)

function(velmor_page_assets out_var name page_dir)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(out ${VELMOR_GENERATED_DIR}/${name}.cc)
  add_custom_command(OUTPUT ${out}
    COMMAND velmor-embed page ${page_dir} ${out}
    DEPENDS velmor-embed ${ARG_DEPENDS}
    COMMENT "Embedding the page files of ${page_dir}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

function(velmor_app_context out_var)
  set(out ${VELMOR_GENERATED_DIR}/app_context.cc)
  set(icon ${CMAKE_SOURCE_DIR}/icons/32x32.png)
  add_custom_command(OUTPUT ${out}
    COMMAND velmor-embed context ${CMAKE_SOURCE_DIR}/app-config ${icon} ${out}
    DEPENDS velmor-embed ${CMAKE_SOURCE_DIR}/app-config/window.json
            ${CMAKE_SOURCE_DIR}/app-config/security.json ${icon}
    COMMENT "Generating the window's application context"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# The page build writes into the build folder, so that build folders never share its output.
# A page that fails to build fails the build, and so does one without the page's packages
# (ui/node_modules not installed: scripts/setup installs them). Only VELMOR_PLACEHOLDER_PAGE=ON
# embeds the placeholder page in tools/fallback-page instead, with a warning.
function(velmor_built_page dir_var stamp_var)
  set(ui ${CMAKE_SOURCE_DIR}/ui)
  set(dist ${CMAKE_BINARY_DIR}/page-dist)
  set(stamp ${CMAKE_BINARY_DIR}/page-dist.stamp)
  # Top-level files without recursion (node_modules holds thousands of package.json files).
  file(GLOB top CONFIGURE_DEPENDS
    ${ui}/index.html ${ui}/package.json ${ui}/package-lock.json ${ui}/vite.config.*
    ${ui}/tsconfig*.json ${ui}/node_modules/.velmor-lock ${CMAKE_SOURCE_DIR}/tools/fallback-page/*)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ui}/src/* ${ui}/public/*)
  set(inputs ${top} ${sources})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${ui} -DOUT_DIR=${dist}
            -DFALLBACK_DIR=${CMAKE_SOURCE_DIR}/tools/fallback-page
            -DPLACEHOLDER=${VELMOR_PLACEHOLDER_PAGE}
            -P ${CMAKE_SOURCE_DIR}/tools/build_page.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/tools/build_page.cmake
    COMMENT "Building the page"
    VERBATIM)
  set(${dir_var} ${dist} PARENT_SCOPE)
  set(${stamp_var} ${stamp} PARENT_SCOPE)
endfunction()
