# Test programs beyond the GoogleTest files (included by tests/CMakeLists.txt).

# The OpenAI-route suite driven by the official openai client under Node's test runner.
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
