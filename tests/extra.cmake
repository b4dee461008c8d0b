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

# Extra tests: the OpenAI-route suite driven by the official openai client under Node's test runner.
# It starts the built `api` from DROVIK_BIN_DIR itself; `scripts/bootstrap.sh` installs its node_modules.
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE)
  add_test(NAME e2e_openai
    COMMAND ${NODE_EXECUTABLE} --test --test-concurrency=1
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/e2e/openai)
  set_tests_properties(e2e_openai PROPERTIES
    ENVIRONMENT "DROVIK_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    LABELS server
    TIMEOUT 300)
endif()

# The vision end-to-end test runs the built launcher and library (vision).
if(TARGET vision_test AND TARGET api)
  add_dependencies(vision_test api drovik)
endif()

# The HTTP front and llama.cpp end-to-end tests run the built launcher and library (http).
foreach(_http_test http_front_test llamacpp_test)
  if(TARGET ${_http_test} AND TARGET api)
    add_dependencies(${_http_test} api drovik)
  endif()
endforeach()

# The core's life-cycle test runs the built launcher and library (core).
if(TARGET core_lifecycle_test AND TARGET api)
  add_dependencies(core_lifecycle_test api drovik)
endif()
