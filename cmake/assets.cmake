# The page: built by Vite into dist-ui/, compressed file by file with Brotli and compiled into the
# library as the asset table, together with the 32 x 32 window icon. Nothing is read at run time.
pkg_check_modules(PELMO_EMBED REQUIRED IMPORTED_TARGET libbrotlienc gdk-pixbuf-2.0)
add_executable(pelmo-embed-assets tools/embed_assets.cpp)
target_link_libraries(pelmo-embed-assets PRIVATE PkgConfig::PELMO_EMBED pelmo_warnings)

set(pelmo_ui_dir "${CMAKE_SOURCE_DIR}/ui")
set(pelmo_asset_source "${CMAKE_BINARY_DIR}/generated/asset_table.cpp")

if(EXISTS "${pelmo_ui_dir}/package.json")
  find_program(PELMO_NPM npm REQUIRED)
  set(pelmo_page_dir "${CMAKE_SOURCE_DIR}/dist-ui")
  file(GLOB_RECURSE pelmo_page_inputs CONFIGURE_DEPENDS
    "${pelmo_ui_dir}/src/*" "${pelmo_ui_dir}/public/*" "${CMAKE_SOURCE_DIR}/icons/*")
  file(GLOB pelmo_page_configs CONFIGURE_DEPENDS
    "${pelmo_ui_dir}/index.html" "${pelmo_ui_dir}/package.json" "${pelmo_ui_dir}/package-lock.json"
    "${pelmo_ui_dir}/vite.config.*" "${pelmo_ui_dir}/tsconfig*.json")
  # The deployment values reach the page at build time.
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/page-build.stamp"
    COMMAND ${CMAKE_COMMAND} -E env
      "VITE_PELMO_API_BASE_URL=${PELMO_API_BASE_URL}"
      "VITE_PELMO_RELAY_BASE_URL=${PELMO_RELAY_BASE_URL}"
      ${PELMO_NPM} run build --silent
    COMMAND ${CMAKE_COMMAND} -E touch "${CMAKE_BINARY_DIR}/page-build.stamp"
    WORKING_DIRECTORY "${pelmo_ui_dir}"
    DEPENDS ${pelmo_page_inputs} ${pelmo_page_configs}
    COMMENT "Building the page with Vite"
    VERBATIM)
  set(pelmo_page_depends "${CMAKE_BINARY_DIR}/page-build.stamp")
else()
  # No page sources in this tree yet: a small page of the end-to-end tests stands in.
  set(pelmo_page_dir "${CMAKE_SOURCE_DIR}/tests/e2e/page")
  file(GLOB_RECURSE pelmo_page_depends CONFIGURE_DEPENDS "${pelmo_page_dir}/*")
endif()

set(pelmo_icon_file "${CMAKE_SOURCE_DIR}/icons/32x32.png")
if(EXISTS "${pelmo_icon_file}")
  set(pelmo_icon_argument "${pelmo_icon_file}")
  set(pelmo_icon_depends "${pelmo_icon_file}")
else()
  set(pelmo_icon_argument "-")
  set(pelmo_icon_depends)
endif()

add_custom_command(
  OUTPUT "${pelmo_asset_source}"
  COMMAND pelmo-embed-assets "${pelmo_page_dir}" "${pelmo_icon_argument}" "${pelmo_asset_source}"
  DEPENDS pelmo-embed-assets ${pelmo_page_depends} ${pelmo_icon_depends}
  COMMENT "Embedding the page files"
  VERBATIM)
target_sources(pelmo PRIVATE "${pelmo_asset_source}")
