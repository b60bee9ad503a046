# lumara_embed(<out-var> OUTPUT <file.cpp> ROOT <dir> TREES <name>...)
#
# Compiles every file under ROOT/<name>/ into a generated source that defines, per tree, a
# function embedded<Name>() returning the tree's files (paths such as "templates/home.html",
# sorted). The generated file is rebuilt whenever one of the files changes; adding or removing a
# file re-runs the configuration through CONFIGURE_DEPENDS.
function(lumara_embed out_var)
  cmake_parse_arguments(ARG "" "OUTPUT;ROOT" "TREES" ${ARGN})
  set(inputs "")
  foreach(tree IN LISTS ARG_TREES)
    file(GLOB_RECURSE tree_files CONFIGURE_DEPENDS LIST_DIRECTORIES false
         RELATIVE ${ARG_ROOT} ${ARG_ROOT}/${tree}/*)
    list(APPEND inputs ${tree_files})
  endforeach()
  list(SORT inputs)
  set(deps "")
  foreach(f IN LISTS inputs)
    list(APPEND deps ${ARG_ROOT}/${f})
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DROOT=${ARG_ROOT} "-DTREES=${ARG_TREES}" "-DFILES=${inputs}"
            -DOUTPUT=${ARG_OUTPUT} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_generate.cmake
    DEPENDS ${deps} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/embed_generate.cmake
    COMMENT "Embedding ${ARG_TREES}"
    VERBATIM)
  set(${out_var} ${ARG_OUTPUT} PARENT_SCOPE)
endfunction()
