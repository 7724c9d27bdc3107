# SPDX-License-Identifier: Apache-2.0
# Mbed TLS, built here as a static library from Debian's source package with the agent's own
# configuration (cmake/mbedtls-config.h) and the same compiler and flags as everything else, so
# the native, sanitizer, fuzz and cross builds each get a matching copy.
#
# The sources live outside the repository: MBEDTLS_SOURCE_DIR names the unpacked package; when
# it is not given, scripts/fetch-mbedtls.sh fetches it once into its cache and names it.
# Only the 3.6 long-term-support series from 3.6.7 on is accepted: earlier releases miss
# security fixes that the agent relies on (among them the refusal of a forged certificate chain).
set(MBEDTLS_OLDEST_VERSION 3.6.7)
set(MBEDTLS_SOURCE_DIR "" CACHE PATH "Unpacked Mbed TLS 3.6 sources (empty: fetch them)")

if(NOT MBEDTLS_SOURCE_DIR)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-mbedtls.sh
                  OUTPUT_VARIABLE fetched OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0 OR NOT fetched)
    message(FATAL_ERROR "Mbed TLS sources could not be fetched; set MBEDTLS_SOURCE_DIR")
  endif()
  set(MBEDTLS_SOURCE_DIR "${fetched}" CACHE PATH
      "Unpacked Mbed TLS 3.6 sources (empty: fetch them)" FORCE)
endif()
# 3.x names its version in build_info.h, 2.x in version.h.
set(mbedtls_version_header "${MBEDTLS_SOURCE_DIR}/include/mbedtls/build_info.h")
if(NOT EXISTS "${mbedtls_version_header}")
  set(mbedtls_version_header "${MBEDTLS_SOURCE_DIR}/include/mbedtls/version.h")
endif()
if(NOT EXISTS "${mbedtls_version_header}")
  message(FATAL_ERROR "No Mbed TLS sources in ${MBEDTLS_SOURCE_DIR}")
endif()
file(STRINGS "${mbedtls_version_header}" mbedtls_version_line
     REGEX "^#define MBEDTLS_VERSION_STRING +\"")
string(REGEX REPLACE ".*\"([^\"]*)\".*" "\\1" MBEDTLS_FOUND_VERSION "${mbedtls_version_line}")
if(NOT MBEDTLS_FOUND_VERSION MATCHES "^3\\.6\\." OR
   MBEDTLS_FOUND_VERSION VERSION_LESS MBEDTLS_OLDEST_VERSION)
  message(FATAL_ERROR "Mbed TLS ${MBEDTLS_FOUND_VERSION} found in ${MBEDTLS_SOURCE_DIR}; the agent "
                      "needs the 3.6 series at ${MBEDTLS_OLDEST_VERSION} or newer")
endif()
message(STATUS "Mbed TLS ${MBEDTLS_FOUND_VERSION} from ${MBEDTLS_SOURCE_DIR}")
# The release names in its bill of materials, and ships the licence of, the very sources built.
file(WRITE ${PROJECT_BINARY_DIR}/mbedtls.txt "${MBEDTLS_FOUND_VERSION}\n${MBEDTLS_SOURCE_DIR}\n")

enable_language(C)
# Every module is compiled; those the configuration leaves out compile to nothing, and the
# linker keeps only what the agent reaches.
file(GLOB MBEDTLS_LIBRARY_SOURCES "${MBEDTLS_SOURCE_DIR}/library/*.c")

# The certificate parser gets one change of the agent's (the patch file says which and why). It
# is applied to a copy in the build directory, so the shared sources stay as Debian ships them;
# a patch that no longer applies stops the build rather than leaving the change out.
set(mbedtls_patch "${PROJECT_SOURCE_DIR}/cmake/mbedtls-name-constraints.patch")
set(mbedtls_patched_dir "${CMAKE_BINARY_DIR}/mbedtls-patched")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${mbedtls_patch}"
             "${MBEDTLS_SOURCE_DIR}/library/x509_crt.c")
find_program(PATCH_PROGRAM patch)
if(NOT PATCH_PROGRAM)
  message(FATAL_ERROR "the patch program is needed to build Mbed TLS (Debian package patch)")
endif()
file(REMOVE_RECURSE "${mbedtls_patched_dir}/work")
file(MAKE_DIRECTORY "${mbedtls_patched_dir}/work/library")
file(COPY "${MBEDTLS_SOURCE_DIR}/library/x509_crt.c" DESTINATION "${mbedtls_patched_dir}/work/library")
execute_process(COMMAND "${PATCH_PROGRAM}" --batch --forward --silent --no-backup-if-mismatch
                        -p1 -i "${mbedtls_patch}"
                WORKING_DIRECTORY "${mbedtls_patched_dir}/work"
                RESULT_VARIABLE mbedtls_patch_result OUTPUT_VARIABLE mbedtls_patch_output
                ERROR_VARIABLE mbedtls_patch_output)
if(NOT mbedtls_patch_result EQUAL 0)
  message(FATAL_ERROR "cmake/mbedtls-name-constraints.patch no longer applies to Mbed TLS "
                      "${MBEDTLS_FOUND_VERSION} in ${MBEDTLS_SOURCE_DIR}:\n${mbedtls_patch_output}")
endif()
# Copied only when it changed, so that configuring again does not rebuild it.
configure_file("${mbedtls_patched_dir}/work/library/x509_crt.c"
               "${mbedtls_patched_dir}/library/x509_crt.c" COPYONLY)
list(REMOVE_ITEM MBEDTLS_LIBRARY_SOURCES "${MBEDTLS_SOURCE_DIR}/library/x509_crt.c")
list(APPEND MBEDTLS_LIBRARY_SOURCES "${mbedtls_patched_dir}/library/x509_crt.c")
add_library(usage-agent-mbedtls STATIC ${MBEDTLS_LIBRARY_SOURCES})
target_include_directories(usage-agent-mbedtls SYSTEM PUBLIC "${MBEDTLS_SOURCE_DIR}/include")
target_include_directories(usage-agent-mbedtls PRIVATE "${MBEDTLS_SOURCE_DIR}/library")
target_compile_definitions(usage-agent-mbedtls PUBLIC
                           "MBEDTLS_CONFIG_FILE=\"${PROJECT_SOURCE_DIR}/cmake/mbedtls-config.h\"")
set_target_properties(usage-agent-mbedtls PROPERTIES C_STANDARD 99 C_VISIBILITY_PRESET hidden)
# Third-party code: its warnings are not the agent's to fix.
target_compile_options(usage-agent-mbedtls PRIVATE -w)
