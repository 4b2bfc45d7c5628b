# Strict warnings for our own targets only; third-party headers come in as SYSTEM.
# Warnings are errors in the project's presets (SONAVEL_WERROR=ON there); a plain build of a
# user or packager keeps the warnings but still builds with a newer or older compiler.
option(SONAVEL_WERROR "Treat compiler warnings as errors" OFF)

# sonavel_warnings(<target> [TEST])
# TEST marks test code (suites, fuzz targets, benchmarks and their support), which the check of
# exit-time destructors below leaves out.
function(sonavel_warnings target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(SONAVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # At exit the runtime destroys statics while pools, event loops and helper threads may still
  # read them: the library and program code keeps only statics that are trivially destructible or
  # never destroyed. clang checks that here; scripts/check-exit-time-destructors.py covers what the
  # clang tree does not build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT ARG_TEST)
    target_compile_options(${target} PRIVATE -Wexit-time-destructors)
  endif()
  # g++ 12 at -O3 reports -Wrestrict inside libstdc++'s own std::string code (a known false
  # positive, GCC bug 105329), and -Wmaybe-uninitialized for the inactive member of a
  # std::expected that is moved from (the union's other member), which breaks Release builds.
  # Both stay on in the unoptimised dev tree, where they do not misfire.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict
      $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
  endif()
endfunction()
