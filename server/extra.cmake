# Extra build settings of the server library (included from server/CMakeLists.txt).

# Build date and commit id for the version texts, fixed when the tree is configured.
execute_process(COMMAND env LC_ALL=C date OUTPUT_VARIABLE DROVIK_BUILD_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE DROVIK_BUILD_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE drovik_git_result)
if(NOT drovik_git_result EQUAL 0 OR DROVIK_BUILD_COMMIT STREQUAL "")
  set(DROVIK_BUILD_COMMIT "unknown")
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/common/svr_version.cpp PROPERTIES
  COMPILE_DEFINITIONS "DROVIK_BUILD_DATE=\"${DROVIK_BUILD_DATE}\";DROVIK_BUILD_COMMIT=\"${DROVIK_BUILD_COMMIT}\"")

# libcrypto for the RSA, HMAC and Base64 helpers (file_crypto_utils).
find_package(OpenSSL REQUIRED)
target_link_libraries(drovik_core PUBLIC OpenSSL::Crypto)

# stb_image (decode) and stb_image_resize v1 (resize) for the image of a vision chat request.
target_link_libraries(drovik_core PUBLIC stb)
