# vl_embed_text(<target> <symbol> <file>): compiles <file>'s bytes into <target> as
#   extern const char <symbol>[]; extern const std::size_t <symbol>_size;
# inside namespace vl_embedded. The file is read again whenever it changes.
include_guard(GLOBAL)

function(vl_embed_text target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  if(NOT EXISTS ${abs})
    message(FATAL_ERROR "${abs}, to be embedded in ${target}, is missing")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedWrite.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/EmbedWrite.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
