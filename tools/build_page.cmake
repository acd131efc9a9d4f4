# cmake -DUI_DIR=… -DOUT_DIR=… -DFALLBACK_DIR=… [-DPLACEHOLDER=ON] -P build_page.cmake
# Runs the page's own build script with its output sent to OUT_DIR and its cache beside it. A page
# that does not build fails the build, and so does a build without the page's packages
# (UI_DIR/node_modules missing), with the command that installs them: a launcher without its page
# must never be what a build hands out. Only PLACEHOLDER=ON (the CMake option
# VELMOR_PLACEHOLDER_PAGE, for work on the C++ side alone) embeds the placeholder page of
# FALLBACK_DIR instead, and says so.
set(tmp "${OUT_DIR}.tmp")
file(REMOVE_RECURSE "${tmp}")
if(PLACEHOLDER)
  message(WARNING "VELMOR_PLACEHOLDER_PAGE is ON: this build embeds the PLACEHOLDER page, not the "
                  "launcher's page.")
  file(REMOVE_RECURSE "${OUT_DIR}")
  file(COPY "${FALLBACK_DIR}/" DESTINATION "${OUT_DIR}")
  return()
endif()
if(NOT EXISTS "${UI_DIR}/package.json")
  message(FATAL_ERROR "The page has no ${UI_DIR}/package.json.")
endif()
if(NOT EXISTS "${UI_DIR}/node_modules")
  message(FATAL_ERROR "The page's packages are not installed (${UI_DIR}/node_modules is missing), so "
                      "the page cannot be built. Install them with scripts/setup (or `npm ci` in "
                      "${UI_DIR}), then build again. For work on the C++ side alone, configure with "
                      "-DVELMOR_PLACEHOLDER_PAGE=ON to embed the placeholder page instead.")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm is missing, so the page in ${UI_DIR} cannot be built (scripts/setup installs it).")
endif()
set(ENV{VELMOR_PAGE_CACHE_DIR} "${OUT_DIR}.cache")
execute_process(
  COMMAND "${NPM}" run build --silent -- --outDir "${tmp}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${tmp}/index.html")
  file(REMOVE_RECURSE "${tmp}")
  message(FATAL_ERROR "The page in ${UI_DIR} did not build (${rc}).")
endif()
file(REMOVE_RECURSE "${OUT_DIR}")
file(RENAME "${tmp}" "${OUT_DIR}")
