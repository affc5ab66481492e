# Every foo_test.cc beside the code, in the folder or below it, becomes its own test binary, linked with
# the given libraries and the fake environment (tests/support/fake_env.h). A test whose file name ends in "concurrency_test.cc"
# is also labelled "concurrency" (the ThreadSanitizer run takes those).
function(agent_add_unit_tests dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cc")
  foreach(src IN LISTS tests)
    get_filename_component(name "${src}" NAME_WE)
    add_executable(${name} "${src}")
    target_link_libraries(${name} PRIVATE ${ARGN} agent_fake_env GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
      AGENT_BINARY_DIR="${CMAKE_BINARY_DIR}"
      AGENT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND ${name})
    set(labels "unit")
    if(name MATCHES "concurrency_test$")
      list(APPEND labels "concurrency")
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  endforeach()
endfunction()

# Library sources: every .cc in the folder or below it that is not a test, a fuzz target
# or a program entry.
function(agent_library_sources dir out)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cc")
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|/main)\\.cc$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
