# The Debian packages the program links (tools/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(PELMO_PKG REQUIRED IMPORTED_TARGET
  libcurl libidn2 libsecret-1 gtk+-3.0 webkit2gtk-4.1 libbrotlidec tomlplusplus)

add_library(pelmo_dependencies INTERFACE)
target_link_libraries(pelmo_dependencies INTERFACE
  PkgConfig::PELMO_PKG OpenSSL::SSL OpenSSL::Crypto Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(pelmo_dependencies INTERFACE BOOST_ASIO_NO_DEPRECATED PELMO_NETWORK_PARTS=1)
