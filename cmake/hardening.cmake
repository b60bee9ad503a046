# Hardening: the flags Debian builds its packages with, from dpkg-buildflags with every hardening
# feature on: fortified C library functions (_FORTIFY_SOURCE), the strong stack protector, format
# string checks, read-only relocations bound at start (relro, BIND_NOW); position-independent
# executables are the compiler's default. The build type keeps its own optimisation level and
# debugging information. Every target of the build gets them, the executable the package ships
# among them.
#
# Left out where they do not fit: sanitizer and fuzzing builds (the sanitizers replace the very
# functions fortification wraps), builds without dpkg-buildflags, and -O0 builds (Debug), which
# _FORTIFY_SOURCE cannot serve.
option(LUMARA_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)

if(LUMARA_HARDENING AND NOT LUMARA_SANITIZE AND NOT LUMARA_FUZZ)
  find_program(LUMARA_DPKG_BUILDFLAGS dpkg-buildflags)
  if(LUMARA_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      # Run from the source tree, whose path -ffile-prefix-map then leaves out of the executable.
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${LUMARA_DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(g|O)")
      set(LUMARA_HARDENING_${kind} ${flags})
    endforeach()
    foreach(flag IN LISTS LUMARA_HARDENING_CPPFLAGS)
      add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
    endforeach()
    add_compile_options(${LUMARA_HARDENING_CXXFLAGS})
    add_link_options(${LUMARA_HARDENING_LDFLAGS})
    string(JOIN " " shown ${LUMARA_HARDENING_CPPFLAGS} ${LUMARA_HARDENING_CXXFLAGS} ${LUMARA_HARDENING_LDFLAGS})
    message(STATUS "Hardening: ${shown}")
  else()
    message(STATUS "Hardening: off (no dpkg-buildflags)")
  endif()
endif()
