# quorlin_add_interfaces(TARGET FILE.qidl...): compiles interface files with
# quorlin-idl at build time and builds what it writes into TARGET.
#
# The files are taken relative to CMAKE_CURRENT_SOURCE_DIR. Each interface
# a.b.IName in them becomes IName.h and IName.cpp in a folder of TARGET's own
# under CMAKE_CURRENT_BINARY_DIR (two targets may compile the same file);
# the sources join TARGET and the folder its include directories, so that
# `#include "IName.h"` works. The call may come before or after
# target_link_libraries.
#
# The compiler is the executable target Quorlin::idl: the in-tree quorlin-idl
# in the project's own build, the installed one for find_package(Quorlin).
# What it writes is named after the interfaces inside the files, so their
# `interface` lines are read here, and the files are watched: a change to
# them configures again and so follows a renamed or added interface.
function(quorlin_add_interfaces target)
    if(NOT TARGET ${target})
        message(FATAL_ERROR "quorlin_add_interfaces: no target named ${target}")
    endif()
    if(ARGC LESS 2)
        message(FATAL_ERROR "quorlin_add_interfaces(${target}): no interface file given")
    endif()
    set(output_dir ${CMAKE_CURRENT_BINARY_DIR}/quorlin_idl/${target})
    set(inputs)
    set(outputs)
    foreach(file IN LISTS ARGN)
        cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
                   OUTPUT_VARIABLE input)
        if(NOT EXISTS ${input})
            message(FATAL_ERROR "quorlin_add_interfaces(${target}): no file ${input}")
        endif()
        list(APPEND inputs ${input})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
        # As quorlin-idl reads an interface line: blanks, the word, blanks,
        # the full name, maybe a comment. A line it would refuse makes the
        # build fail in quorlin-idl, which says why.
        file(STRINGS ${input} lines REGEX "^[ \t\r]*interface[ \t\r]")
        foreach(line IN LISTS lines)
            if(line MATCHES "^[ \t\r]*interface[ \t\r]+([A-Za-z0-9_]+\\.)+([A-Za-z0-9_]+)[ \t\r]*(#.*)?$")
                list(APPEND outputs ${output_dir}/${CMAKE_MATCH_2}.h
                                    ${output_dir}/${CMAKE_MATCH_2}.cpp)
            endif()
        endforeach()
    endforeach()
    if(NOT outputs)
        message(FATAL_ERROR "quorlin_add_interfaces(${target}): no interface in ${ARGN}")
    endif()
    # One command for the files of one call, so that quorlin-idl checks them
    # together (two interfaces that would write the same header).
    add_custom_command(OUTPUT ${outputs}
                       COMMAND Quorlin::idl -o ${output_dir} -- ${inputs}
                       DEPENDS Quorlin::idl ${inputs}
                       COMMENT "quorlin-idl for ${target}: ${ARGN}"
                       VERBATIM)
    target_sources(${target} PRIVATE ${outputs})
    target_include_directories(${target} PRIVATE ${output_dir})
endfunction()
