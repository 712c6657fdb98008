# vlt_embed_file(<target> <symbol> <file>): compiles the bytes of <file> into
# <target> as `extern const std::string_view <symbol>` (namespace vlt::embedded).
function(vlt_embed_file target symbol file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYM=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/EmbedRun.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/EmbedRun.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
