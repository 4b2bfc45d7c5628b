# SONAVEL_SANITIZE: empty, "address,undefined" or "thread". Applied to every target.
set(SONAVEL_SANITIZE "" CACHE STRING "Sanitizers to build with")
if(SONAVEL_SANITIZE)
  add_compile_options(-fsanitize=${SONAVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SONAVEL_SANITIZE})
endif()
