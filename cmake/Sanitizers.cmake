# SONAVEL_SANITIZE: empty, "address,undefined" or "thread", optionally with "fuzzer-no-link"
# (the fuzz preset: coverage instrumentation for every library; only the fuzz executables add
# -fsanitize=fuzzer, which brings libFuzzer's main). Applied to every target but those with the
# property SONAVEL_PLAIN set (a program that must run as it ships, such as the media helper, whose
# seccomp filter a sanitizer's run time could not live under).
set(SONAVEL_SANITIZE "" CACHE STRING "Sanitizers to build with")
define_property(TARGET PROPERTY SONAVEL_PLAIN
  BRIEF_DOCS "Built without the tree's sanitizers"
  FULL_DOCS "A target with this property set is compiled and linked without SONAVEL_SANITIZE.")
if(SONAVEL_SANITIZE)
  # The list's commas would split the generator expression.
  string(REPLACE "," "$<COMMA>" sonavel_sanitize_list "${SONAVEL_SANITIZE}")
  set(sonavel_sanitized "$<NOT:$<BOOL:$<TARGET_PROPERTY:SONAVEL_PLAIN>>>")
  add_compile_options("$<${sonavel_sanitized}:-fsanitize=${sonavel_sanitize_list}>"
    "$<${sonavel_sanitized}:-fno-omit-frame-pointer>")
  add_link_options("$<${sonavel_sanitized}:-fsanitize=${sonavel_sanitize_list}>")
  # Every finding stops the run.
  add_compile_options("$<${sonavel_sanitized}:-fno-sanitize-recover=all>")
  # Tests that run the process out of descriptors skip themselves under UBSan (see their notes).
  if(SONAVEL_SANITIZE MATCHES "undefined")
    add_compile_definitions("$<${sonavel_sanitized}:SONAVEL_UBSAN=1>")
  endif()
endif()
# Asio's handler recycling uses std::atomic_thread_fence, which g++ flags under TSan.
if(SONAVEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-tsan)
endif()
