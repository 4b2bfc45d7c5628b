# Strict warnings for our own targets only; third-party headers come in as SYSTEM.
# Warnings are errors in the project's presets (SONAVEL_WERROR=ON there); a plain build of a
# user or packager keeps the warnings but still builds with a newer or older compiler.
option(SONAVEL_WERROR "Treat compiler warnings as errors" OFF)

function(sonavel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(SONAVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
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
