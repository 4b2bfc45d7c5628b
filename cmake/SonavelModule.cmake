# sonavel_library(NAME <target> [SHARED] [INCLUDE_DIR <dir>] SOURCES ... [PUBLIC_DEPS ...]
#                 [PRIVATE_DEPS ...])
# A module target with include/ (or INCLUDE_DIR, for headers kept beside their sources) as its
# public header folder and our warnings. Subfolders may add sources with target_sources().
function(sonavel_library)
  cmake_parse_arguments(ARG "SHARED" "NAME;INCLUDE_DIR" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_INCLUDE_DIR)
    set(ARG_INCLUDE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  if(ARG_SHARED)
    add_library(${ARG_NAME} SHARED ${ARG_SOURCES})
  else()
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${ARG_NAME} PUBLIC ${ARG_INCLUDE_DIR})
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  sonavel_warnings(${ARG_NAME})
  sonavel_require(${ARG_NAME} ${ARG_PUBLIC_DEPS} ${ARG_PRIVATE_DEPS})
endfunction()

# sonavel_test(NAME <target> LABEL <label> [TSAN] SOURCES ... DEPS ... [TOOLS <target>...]
#              [RESOURCE_LOCK <name>])
# A GoogleTest executable registered with ctest, labelled by module. TSAN adds the label "tsan":
# the suite also runs in the ThreadSanitizer tree (`ctest --preset tsan`). Each tool in TOOLS is
# built first and its path handed to the test as the macro <TOOL_NAME>_BINARY (fake-phone gives
# FAKE_PHONE_BINARY). Tests sharing a RESOURCE_LOCK never run at the same time.
function(sonavel_test)
  cmake_parse_arguments(ARG "TSAN" "NAME;LABEL;RESOURCE_LOCK" "SOURCES;DEPS;TOOLS" ${ARGN})
  if(NOT SONAVEL_BUILD_TESTS)
    return()
  endif()
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${ARG_NAME} PRIVATE
    SONAVEL_SHARED_DIR="${SONAVEL_SHARED_DIR}"
    SONAVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    SONAVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tools may come from a folder configured after this one: the generator expression and the
  # dependency resolve once the whole tree is configured.
  foreach(tool IN LISTS ARG_TOOLS)
    string(TOUPPER "${tool}" macro)
    string(MAKE_C_IDENTIFIER "${macro}_BINARY" macro)
    target_compile_definitions(${ARG_NAME} PRIVATE ${macro}="$<TARGET_FILE:${tool}>")
    add_dependencies(${ARG_NAME} ${tool})
  endforeach()
  sonavel_warnings(${ARG_NAME} TEST)
  sonavel_require(${ARG_NAME} ${ARG_DEPS} ${ARG_TOOLS})

  set(properties LABELS ${ARG_LABEL})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # DISCOVERY_TIMEOUT is an option of the discovery, not a test property: inside PROPERTIES it
  # would end the list and swallow what follows (the resource lock).
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  if(ARG_TSAN)
    # gtest_discover_tests flattens list values, so the second label is set by a ctest include
    # that runs after the discovered tests are defined.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(${ARG_NAME}_TESTS)\n"
      "  set_tests_properties(\${${ARG_NAME}_TESTS} PROPERTIES LABELS \"${ARG_LABEL};tsan\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
    set_property(GLOBAL APPEND PROPERTY SONAVEL_TSAN_TESTS ${ARG_NAME})
  endif()
endfunction()

# sonavel_require(<consumer> <dependency>...)
# Records that <consumer> needs these targets. Folders are configured in dependency order, but a
# test may need a tool of testing/, configured later; so every requirement is checked once, after
# the whole tree is configured (sonavel_check_requirements). Imported targets (Foo::Bar),
# generator expressions and flags are not ours and are skipped.
function(sonavel_require consumer)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::|^\\$<|^-|^(PUBLIC|PRIVATE|INTERFACE)$")
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY SONAVEL_REQUIREMENTS "${consumer}|${dep}|${folder}")
  endforeach()
endfunction()

# Fails the configuration, naming every missing dependency, when a folder left out by SONAVEL_ONLY
# (or a missing folder) defines a target that a configured one needs.
function(sonavel_check_requirements)
  get_property(requirements GLOBAL PROPERTY SONAVEL_REQUIREMENTS)
  set(missing "")
  foreach(entry IN LISTS requirements)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 consumer)
    list(GET parts 1 dep)
    list(GET parts 2 folder)
    if(NOT TARGET ${dep})
      string(APPEND missing "\n  ${consumer} (${folder}/) needs ${dep}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "Targets this build needs are not part of it:${missing}\n"
      "SONAVEL_ONLY is \"${SONAVEL_ONLY}\": add the folders that define them (an umbrella folder "
      "whole, such as testing, or one of its tools, such as testing/fake-phone), clear "
      "SONAVEL_ONLY, or turn SONAVEL_BUILD_TESTS off when only tests need them.")
  endif()
endfunction()

# sonavel_folder_selected(<folder> <out-var>)
# Whether SONAVEL_ONLY (empty: everything) takes <folder> (a path from the top). A folder is
# taken when it or one of its parents is listed; an umbrella folder is entered when one of its
# children is listed.
function(sonavel_folder_selected folder out)
  set(selected FALSE)
  if(NOT SONAVEL_ONLY)
    set(selected TRUE)
  else()
    foreach(entry IN LISTS SONAVEL_ONLY)
      string(REGEX REPLACE "/+$" "" entry "${entry}")
      if(folder STREQUAL entry OR folder MATCHES "^${entry}/" OR entry MATCHES "^${folder}/")
        set(selected TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${selected} PARENT_SCOPE)
endfunction()

# Adds every direct subfolder that has a CMakeLists.txt, in name order (umbrella folders such as
# bench/, fuzz/, testing/ and platform/, where each subfolder belongs to one module or tool).
# SONAVEL_ONLY may name the umbrella (all its subfolders) or single subfolders ("testing/fake-phone").
function(sonavel_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(child IN LISTS children)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
      continue()
    endif()
    sonavel_folder_selected("${here}/${child}" selected)
    if(selected)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
