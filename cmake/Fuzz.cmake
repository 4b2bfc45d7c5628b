# sonavel_fuzz_target(NAME <target> SOURCES ... DEPS ...)
# A libFuzzer executable. The libraries it links carry the fuzzer's coverage instrumentation from
# the fuzz preset (SONAVEL_SANITIZE with fuzzer-no-link); only this executable adds libFuzzer's
# main. Every target joins `fuzz-targets`, which the fuzz build preset builds.
function(sonavel_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS})
  target_compile_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${ARG_NAME} PRIVATE -fsanitize=fuzzer)
  sonavel_warnings(${ARG_NAME} TEST)
  sonavel_require(${ARG_NAME} ${ARG_DEPS})
  if(NOT TARGET fuzz-targets)
    add_custom_target(fuzz-targets)
  endif()
  add_dependencies(fuzz-targets ${ARG_NAME})
endfunction()
