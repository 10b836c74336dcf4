# qxr_embed_assets(TARGET target NAME name ROOTS dir...)
# Compiles every file under the ROOTS into `target`: qxr-embed-assets writes
# the brotli blobs and inline-script hashes, gperf the perfect hash of the
# paths. The target gets `qxr::shell::NAME_table()`.
function(qxr_embed_assets)
  cmake_parse_arguments(E "" "TARGET;NAME" "ROOTS" ${ARGN})
  find_program(GPERF gperf REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_NAME})
  set(files)
  foreach(root ${E_ROOTS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/*)
    list(APPEND files ${found})
  endforeach()
  add_custom_command(
    OUTPUT ${out}/${E_NAME}.gperf ${out}/${E_NAME}_data.cpp
    COMMAND qxr-embed-assets ${out} ${E_NAME} ${E_ROOTS}
    DEPENDS qxr-embed-assets ${files}
    COMMENT "Embedding ${E_NAME}")
  add_custom_command(
    OUTPUT ${out}/${E_NAME}_hash.h
    COMMAND ${GPERF} --output-file=${out}/${E_NAME}_hash.h ${out}/${E_NAME}.gperf
    DEPENDS ${out}/${E_NAME}.gperf
    COMMENT "Hashing ${E_NAME} paths")
  set_source_files_properties(${out}/${E_NAME}_data.cpp PROPERTIES
    OBJECT_DEPENDS ${out}/${E_NAME}_hash.h
    COMPILE_OPTIONS "-Wno-missing-field-initializers;-Wno-implicit-fallthrough;-Wno-unused-parameter")
  target_sources(${E_TARGET} PRIVATE ${out}/${E_NAME}_data.cpp ${out}/${E_NAME}_hash.h)
  target_include_directories(${E_TARGET} PRIVATE ${out})
endfunction()
