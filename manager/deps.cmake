# Extra link needs of the manager (included from manager/CMakeLists.txt; append, don't rewrite others' lines).
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(tarnel_core PUBLIC yaml-cpp ZLIB::ZLIB)
# Version texts of `tarnel --version`, fixed at build time.
set(TARNEL_VERSION "3.3.0" CACHE STRING "tarnel version")
set(TARNEL_COMMIT "2e44b8e" CACHE STRING "tarnel source commit")
set(TARNEL_BUILD_TIME "2026-08-27T06:20:45Z" CACHE STRING "tarnel build time")
target_compile_definitions(tarnel_core PUBLIC TARNEL_VERSION="${TARNEL_VERSION}" TARNEL_COMMIT="${TARNEL_COMMIT}"
  TARNEL_BUILD_TIME="${TARNEL_BUILD_TIME}")
# Host helpers and the HTTP client: libcurl, OpenSSL, libzip, RE2; the built-in CBC key settings.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(OpenSSL REQUIRED)
target_link_libraries(tarnel_core PUBLIC PkgConfig::CURL PkgConfig::LIBZIP PkgConfig::RE2 OpenSSL::Crypto)
include(${CMAKE_CURRENT_SOURCE_DIR}/internal/platform/build_keys.cmake)
