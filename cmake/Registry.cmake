# registry_module(<target> SOURCES ... [DEPS ...])
#   One static library per module folder; the project root is the include root.
function(registry_module target)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${M_DEPS})
endfunction()

# Test binaries of the ThreadSanitizer build: the code where threads meet (contexts, the
# server, the pools, key and token caches, the rate limiter, logger, metrics, the tracing
# batch processor, the bus and its health task, the executor, the readiness checks) and the
# end-to-end suites that serve requests in parallel, stop during requests and lose Redis.
set(REGISTRY_TSAN_TESTS
  common_ctx_test common_resolve_test common_http_test common_middleware_test common_auth_test common_httpclient_test
  common_logger_test common_trace_test common_telemetry_test
  common_messaging_test common_messaging_redis_test common_messaging_bus_test
  registry_database_pool_test registry_database_coroutine_test registry_service_test registry_service_review_test
  registry_handler_test
  registry_e2e_test registry_concurrency_e2e_test registry_review_e2e_test)

# registry_test(<target> LABEL unit|integration|e2e SOURCES ... [DEPS ...])
#   A GoogleTest binary whose cases are registered with CTest under the label.
function(registry_test target)
  if(NOT REGISTRY_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # The ThreadSanitizer build registers only the tests of code that shares state between
  # threads (REGISTRY_TSAN_TESTS); the others are defined but not built by default.
  if(REGISTRY_TSAN AND NOT target IN_LIST REGISTRY_TSAN_TESTS)
    add_executable(${target} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS ${T_LABEL})
endfunction()

# registry_check_layering()
#   Shared modules sit below the program: no common_* library may reach a registry_*
#   library, directly or through other libraries of this project. Called once every
#   module folder has been added, so that all targets exist.
function(registry_check_layering)
  get_property(_dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set(_targets)
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_t DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND _targets ${_t})
    get_property(_sub DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_sub})
  endwhile()
  foreach(_root IN LISTS _targets)
    if(NOT _root MATCHES "^common_")
      continue()
    endif()
    get_target_property(_type ${_root} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      continue()  # test binaries may link anything they exercise
    endif()
    # Walk the in-project libraries reachable from _root, remembering how each was reached.
    set(_seen ${_root})
    set(_queue ${_root})
    set(_via_${_root} ${_root})
    while(_queue)
      list(POP_FRONT _queue _cur)
      get_target_property(_links ${_cur} LINK_LIBRARIES)
      if(NOT _links)
        continue()
      endif()
      foreach(_dep IN LISTS _links)
        if(NOT TARGET ${_dep} OR _dep IN_LIST _seen)
          continue()
        endif()
        get_target_property(_imported ${_dep} IMPORTED)
        if(_imported)
          continue()
        endif()
        list(APPEND _seen ${_dep})
        set(_via_${_dep} "${_via_${_cur}} -> ${_dep}")
        if(_dep MATCHES "^registry_")
          message(FATAL_ERROR "layering: shared module ${_root} links the program's library ${_dep} "
                              "(${_via_${_dep}}); common_* libraries may not depend on registry_* ones")
        endif()
        list(APPEND _queue ${_dep})
      endforeach()
    endwhile()
  endforeach()
endfunction()
