# The public web roots that wss relay connections trust, compiled in from Debian's ca-certificates
# bundle at build time: the tunnel never consults the operating system's store at run time.
set(PELMO_ROOT_CERTIFICATES "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle of public web roots")
file(READ "${PELMO_ROOT_CERTIFICATES}" pelmo_root_pem)
string(LENGTH "${pelmo_root_pem}" pelmo_root_pem_length)
if(pelmo_root_pem_length EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${PELMO_ROOT_CERTIFICATES}")
endif()
set(pelmo_root_source "${CMAKE_BINARY_DIR}/generated/root_certificates.cpp")
file(WRITE "${pelmo_root_source}.in"
  "// Generated from ${PELMO_ROOT_CERTIFICATES}.\n"
  "#include <string_view>\n"
  "namespace pelmo::proxy {\n"
  "extern const std::string_view built_in_root_certificates;\n"
  "const std::string_view built_in_root_certificates = R\"PELMOPEM(${pelmo_root_pem})PELMOPEM\";\n"
  "}\n")
configure_file("${pelmo_root_source}.in" "${pelmo_root_source}" COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PELMO_ROOT_CERTIFICATES}")
target_sources(pelmo PRIVATE "${pelmo_root_source}")
