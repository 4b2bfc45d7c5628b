# SONAVEL_SANITIZE: empty, "address,undefined" or "thread", optionally with "fuzzer-no-link"
# (the fuzz preset: coverage instrumentation for every library; only the fuzz executables add
# -fsanitize=fuzzer, which brings libFuzzer's main). Applied to every target.
set(SONAVEL_SANITIZE "" CACHE STRING "Sanitizers to build with")
if(SONAVEL_SANITIZE)
  add_compile_options(-fsanitize=${SONAVEL_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SONAVEL_SANITIZE})
  # Every finding stops the run.
  add_compile_options(-fno-sanitize-recover=all)
  # Tests that run the process out of descriptors skip themselves under UBSan (see their notes).
  if(SONAVEL_SANITIZE MATCHES "undefined")
    add_compile_definitions(SONAVEL_UBSAN=1)
  endif()
endif()
# Asio's handler recycling uses std::atomic_thread_fence, which g++ flags under TSan.
if(SONAVEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-tsan)
endif()
