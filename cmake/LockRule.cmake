# The rule that every lock of the product is the annotated vl_platform::Mutex of
# platform/mutex.h, so that clang's -Wthread-safety sees it: in a clang build, the target
# vl_lock_rule (part of `all`) fails when a product file names a standard mutex
# (std::mutex, std::recursive_mutex, std::shared_mutex, std::timed_mutex and the like; the
# lock holders of one, such as std::lock_guard<std::mutex>, name it too).
#
# Product code is every source and header of the folders the engine is built from (engine,
# illustrator, service, upscaler, platform, text), on every platform, but for their tests: files
# whose name holds "_test" or "test_support", fakes ("fake_*"), and the service's integration
# tests. Tests, stand-ins, benchmarks and fuzz targets are outside the rule: they drive the
# engine or stand for the world around it, and a fake may keep its own std::mutex.
include_guard(GLOBAL)

# The one file allowed to hold a std::mutex: the Mutex's own header.
set(VL_LOCK_RULE_HOME platform/mutex.h)

# Files still converted on other branches. Each entry must go when its branch is merged; the
# check fails on an entry whose file no longer names a standard mutex, so none is forgotten.
set(VL_LOCK_RULE_PENDING
)

# vl_lock_rule_files(<out>): the product files under the rule, relative to the project.
function(vl_lock_rule_files out)
  set(files)
  foreach(dir engine illustrator service upscaler platform text)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.h ${PROJECT_SOURCE_DIR}/${dir}/*.inc)
    foreach(f ${found})
      get_filename_component(name ${f} NAME)
      if(name MATCHES "_test|test_support|^fake_" OR f MATCHES "^service/integration/" OR f STREQUAL VL_LOCK_RULE_HOME)
        continue()
      endif()
      list(APPEND files ${f})
    endforeach()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  vl_lock_rule_files(vl_lock_rule_sources)
  set(list_file ${CMAKE_BINARY_DIR}/lock_rule_files.txt)
  string(REPLACE ";" "\n" listed "${vl_lock_rule_sources}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${listed}\n")
  set(absolute)
  foreach(f ${vl_lock_rule_sources})
    list(APPEND absolute ${PROJECT_SOURCE_DIR}/${f})
  endforeach()
  string(REPLACE ";" "|" pending "${VL_LOCK_RULE_PENDING}")
  set(stamp ${CMAKE_BINARY_DIR}/lock_rule.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DLIST=${list_file}
            -DPENDING=${pending} -P ${PROJECT_SOURCE_DIR}/cmake/LockRuleCheck.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${absolute} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/LockRuleCheck.cmake
            ${PROJECT_SOURCE_DIR}/cmake/LockRule.cmake
    COMMENT "Checking that every product lock is the annotated Mutex"
    VERBATIM)
  add_custom_target(vl_lock_rule ALL DEPENDS ${stamp})

  # The check itself: it refuses a standard mutex, and lets the annotated one, a mention in a
  # comment and <mutex>'s other parts through.
  if(VL_BUILD_TESTS)
    set(fixture ${CMAKE_BINARY_DIR}/lock_rule_fixture)
    file(CONFIGURE OUTPUT ${fixture}/held.cpp CONTENT
         "#include <mutex>\n// A text with a ; and [brackets]\nstruct S {\n  std::recursive_mutex lock;\n};\n")
    file(CONFIGURE OUTPUT ${fixture}/annotated.cpp CONTENT
         "#include <mutex>\n// Not a std::mutex: the annotated one. [x; y]\nvl_platform::Mutex lock;\nstd::once_flag once;\n")
    file(CONFIGURE OUTPUT ${fixture}/held.txt CONTENT "held.cpp\n")
    file(CONFIGURE OUTPUT ${fixture}/annotated.txt CONTENT "annotated.cpp\n")
    add_test(NAME lock_rule_refuses_a_standard_mutex COMMAND ${CMAKE_COMMAND} -DROOT=${fixture}
             -DLIST=${fixture}/held.txt -P ${PROJECT_SOURCE_DIR}/cmake/LockRuleCheck.cmake)
    set_tests_properties(lock_rule_refuses_a_standard_mutex PROPERTIES WILL_FAIL TRUE)
    add_test(NAME lock_rule_refuses_a_stale_pending_entry COMMAND ${CMAKE_COMMAND} -DROOT=${fixture}
             -DLIST=${fixture}/annotated.txt -DPENDING=annotated.cpp -P ${PROJECT_SOURCE_DIR}/cmake/LockRuleCheck.cmake)
    set_tests_properties(lock_rule_refuses_a_stale_pending_entry PROPERTIES WILL_FAIL TRUE)
    add_test(NAME lock_rule_allows_the_annotated_mutex COMMAND ${CMAKE_COMMAND} -DROOT=${fixture}
             -DLIST=${fixture}/annotated.txt -P ${PROJECT_SOURCE_DIR}/cmake/LockRuleCheck.cmake)
    add_test(NAME lock_rule_allows_a_pending_file COMMAND ${CMAKE_COMMAND} -DROOT=${fixture}
             -DLIST=${fixture}/held.txt -DPENDING=held.cpp -P ${PROJECT_SOURCE_DIR}/cmake/LockRuleCheck.cmake)
  endif()
endif()
