# Built-in key material as build settings, checked here and written into a generated header as byte escapes
# (never printed by the build): the CBC key and IV of the device description file and the ModelScope token,
# and the AES-CFB key of the token file.
set(TARNEL_CBC_KEY "Rh8!tWq3Lm0vBd6s" CACHE STRING "AES key (16, 24 or 32 bytes) of the device description file")
set(TARNEL_CBC_IV "Vq7#pLx2Ne9!Tz4k" CACHE STRING "AES-CBC IV (16 bytes) of the device description file")
set(TARNEL_TOKEN_KEY "qw7ert5yui3opz1x" CACHE STRING "AES key (16, 24 or 32 bytes) of the login token file")
mark_as_advanced(TARNEL_CBC_KEY TARNEL_CBC_IV TARNEL_TOKEN_KEY)

string(LENGTH "${TARNEL_CBC_KEY}" _tarnel_key_len)
string(LENGTH "${TARNEL_CBC_IV}" _tarnel_iv_len)
string(LENGTH "${TARNEL_TOKEN_KEY}" _tarnel_token_key_len)
if(NOT _tarnel_key_len MATCHES "^(16|24|32)$")
  message(FATAL_ERROR "TARNEL_CBC_KEY must be 16, 24 or 32 bytes long")
endif()
if(NOT _tarnel_token_key_len MATCHES "^(16|24|32)$")
  message(FATAL_ERROR "TARNEL_TOKEN_KEY must be 16, 24 or 32 bytes long")
endif()
if(NOT _tarnel_iv_len EQUAL 16)
  message(FATAL_ERROR "TARNEL_CBC_IV must be 16 bytes long")
endif()

# "\xNN" escapes, so any byte value survives the generated source.
function(_tarnel_c_escape value out)
  string(HEX "${value}" hex)
  string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()
_tarnel_c_escape("${TARNEL_CBC_KEY}" TARNEL_CBC_KEY_ESCAPED)
_tarnel_c_escape("${TARNEL_CBC_IV}" TARNEL_CBC_IV_ESCAPED)
_tarnel_c_escape("${TARNEL_TOKEN_KEY}" TARNEL_TOKEN_KEY_ESCAPED)

set(_tarnel_gen_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${_tarnel_gen_dir}/platform/build_keys.h CONTENT
"// Generated from the build settings TARNEL_CBC_KEY, TARNEL_CBC_IV and TARNEL_TOKEN_KEY.
#pragma once
#define TARNEL_CBC_KEY_BYTES \"@TARNEL_CBC_KEY_ESCAPED@\"
#define TARNEL_CBC_IV_BYTES \"@TARNEL_CBC_IV_ESCAPED@\"
#define TARNEL_TOKEN_KEY_BYTES \"@TARNEL_TOKEN_KEY_ESCAPED@\"
" @ONLY)
target_include_directories(tarnel_core PRIVATE ${_tarnel_gen_dir})
