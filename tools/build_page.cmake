# cmake -DUI_DIR=… -DOUT_DIR=… -DFALLBACK_DIR=… -P build_page.cmake
# Runs the page's own build script with its output sent to OUT_DIR. When there is no page to build
# (no package.json, packages not installed) or the build fails, OUT_DIR gets the placeholder page.
set(tmp "${OUT_DIR}.tmp")
file(REMOVE_RECURSE "${tmp}")
if(EXISTS "${UI_DIR}/package.json" AND EXISTS "${UI_DIR}/node_modules")
  find_program(NPM npm)
  if(NPM)
    execute_process(
      COMMAND "${NPM}" run build --silent -- --outDir "${tmp}" --emptyOutDir
      WORKING_DIRECTORY "${UI_DIR}"
      RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND EXISTS "${tmp}/index.html")
      file(REMOVE_RECURSE "${OUT_DIR}")
      file(RENAME "${tmp}" "${OUT_DIR}")
      return()
    endif()
    message(WARNING "The page in ${UI_DIR} did not build (${rc}); embedding the placeholder page.")
  else()
    message(WARNING "npm is missing; embedding the placeholder page.")
  endif()
else()
  message(STATUS "No page build in ${UI_DIR} (scripts/setup installs its packages); "
                 "embedding the placeholder page.")
endif()
file(REMOVE_RECURSE "${tmp}" "${OUT_DIR}")
file(COPY "${FALLBACK_DIR}/" DESTINATION "${OUT_DIR}")
