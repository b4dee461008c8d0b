# Extra link needs of individual test programs (included by tests/CMakeLists.txt; append, don't rewrite others' lines).

# Manager tests that run a loopback cpp-httplib fake, plain or TLS (mgrB).
find_package(OpenSSL REQUIRED)
foreach(_mgrb_test http_client_test platform_test host_test)
  if(TARGET ${_mgrb_test})
    target_link_libraries(${_mgrb_test} PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
  endif()
endforeach()

# Tests that read or run the built library and launcher build them first (frameB).
foreach(_frameb_test exports_test startup_test)
  if(TARGET ${_frameb_test} AND TARGET api)
    add_dependencies(${_frameb_test} api drovik)
  endif()
endforeach()
