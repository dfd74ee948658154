# agent_assets(<target> NAMESPACE <ns> FILES <files...>): builds the files
# into <target> as gzip-compressed resources, reachable through
# `ns::AssetTable()` (see agent/avro/assets.h).
function(agent_assets target)
  cmake_parse_arguments(A "" "NAMESPACE" "FILES" ${ARGN})
  string(REPLACE "::" "_" stem ${A_NAMESPACE})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_assets.cpp)
  string(REPLACE ";" "|" files_arg "${A_FILES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DNAMESPACE=${A_NAMESPACE} "-DFILES=${files_arg}"
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake
    DEPENDS ${A_FILES} ${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake
    COMMENT "Embedding ${A_NAMESPACE} assets" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
