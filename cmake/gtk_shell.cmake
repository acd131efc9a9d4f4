# The window program: velmor-launcher, the GTK 3 + WebKitGTK shell around the embedded page.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# EGL lists the display devices, from which the shell tells a GPU from a software renderer.
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)

include(${CMAKE_CURRENT_LIST_DIR}/page_assets.cmake)

velmor_app_context(VELMOR_APP_CONTEXT_SRC)

# The shell without a page: the program and the window tests each link their own page table.
velmor_floor(NAME velmor_gtk_shell FOLDER shell/gtk
  PUBLIC velmor_app PkgConfig::GTK3 PkgConfig::WEBKIT PRIVATE PkgConfig::BROTLI PkgConfig::EGL)
target_sources(velmor_gtk_shell PRIVATE ${VELMOR_APP_CONTEXT_SRC})

velmor_built_page(VELMOR_PAGE_DIST VELMOR_PAGE_STAMP)
velmor_page_assets(VELMOR_PAGE_ASSETS_SRC page_assets ${VELMOR_PAGE_DIST} DEPENDS ${VELMOR_PAGE_STAMP})

add_executable(velmor-launcher ${CMAKE_SOURCE_DIR}/src/shell/gtk/launcher_main.cc ${VELMOR_PAGE_ASSETS_SRC})
target_link_libraries(velmor-launcher PRIVATE velmor_gtk_shell)
