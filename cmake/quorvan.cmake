# qv_subsystem(<name> [DEPS <targets>...])
#   Builds every .cpp of the calling folder into the static library qv_<name> (an interface library while
#   the folder holds headers only).
function(qv_subsystem name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(srcs)
        add_library(qv_${name} STATIC ${srcs})
        target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS})
    else()  # headers only, so far
        add_library(qv_${name} INTERFACE)
        target_include_directories(qv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(qv_${name} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# qv_unit_test(<name> SOURCES <files>... LIBS <targets>...)
#   A GoogleTest binary whose cases ctest runs one by one.
function(qv_unit_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_test_support GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# qv_server_test(<name> SOURCES <files>... LIBS <targets>...)
#   A GoogleTest binary that talks to the test servers: one ctest entry, one process, so a server is
#   attached once per binary rather than once per case.
function(qv_server_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_test_support GTest::gtest_main GTest::gmock)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS server TIMEOUT 600)
endfunction()
