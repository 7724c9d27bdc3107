# SPDX-License-Identifier: Apache-2.0
# Records which Debian packages provided the GCC runtime that the shipped executable links in
# statically, for the release's bill of materials: for libstdc++ and libgcc, the package that owns
# the archive this compiler links, with its version and architecture as dpkg knows them in the
# build root. Written to runtime.txt, one line per library: NAME PACKAGE VERSION ARCHITECTURE.
find_program(DPKG_QUERY dpkg-query)
set(runtime_record "")
foreach(library libstdc++ libgcc)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}.a
                  OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(archive "${archive}" REALPATH)
  set(owner "")
  if(DPKG_QUERY AND IS_ABSOLUTE "${archive}")
    execute_process(COMMAND ${DPKG_QUERY} -S "${archive}" OUTPUT_VARIABLE owner
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  # "package[:arch]: path"
  if(NOT owner MATCHES "^([^:, ]+(:[^:, ]+)?): ")
    message(WARNING "No Debian package owns ${archive}; the release cannot name the ${library} "
                    "it links in")
    return()
  endif()
  set(package "${CMAKE_MATCH_1}")
  execute_process(COMMAND ${DPKG_QUERY} -W "-f=\${Version} \${Architecture}" "${package}"
                  OUTPUT_VARIABLE version_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE ":.*" "" package "${package}")
  string(APPEND runtime_record "${library} ${package} ${version_arch}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/runtime.txt "${runtime_record}")
