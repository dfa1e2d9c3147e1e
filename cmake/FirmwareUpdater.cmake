# Embedding of the firmware image and the program built around it.
#
# The image is pulled in with the assembler's .incbin, so its bytes reach the
# program unchanged and no tool beyond the compiler is needed. The object that
# holds them depends on the image file: a changed image rebuilds the program.

set(_FWU_EMBED_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/embed_image.S.in")
set(_FWU_EMBED_FILE_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/embed_file.S.in")

# fwu_embedded_source(<out_var> <file> <symbol>)
#   An assembler source, for a target's sources, that holds <file>'s bytes
#   between <symbol>_begin and <symbol>_end (followed by a 0 byte), the same
#   way as the image; a changed file rebuilds it.
function(fwu_embedded_source out_var file symbol)
    get_filename_component(file "${file}" ABSOLUTE)
    if(file MATCHES "[\"\\\n]")
        message(FATAL_ERROR "embedded file path may not contain quotes, backslashes or newlines")
    endif()
    set(FWU_EMBED_PATH "${file}")
    set(FWU_EMBED_SYMBOL "${symbol}")
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.S")
    configure_file("${_FWU_EMBED_FILE_TEMPLATE}" "${source}" @ONLY)
    set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${file}")
    set(${out_var} "${source}" PARENT_SCOPE)
endfunction()

# add_firmware_image(<target> <image>)
#   An object library holding <image> as the program's embedded bytes.
function(add_firmware_image target image)
    get_filename_component(image "${image}" ABSOLUTE)
    if(NOT EXISTS "${image}")
        message(FATAL_ERROR "firmware image not found: ${image}")
    endif()
    if(image MATCHES "[\"\\\n]")
        message(FATAL_ERROR "firmware image path may not contain quotes, backslashes or newlines")
    endif()
    set(FWU_IMAGE_PATH "${image}")
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.S")
    configure_file("${_FWU_EMBED_TEMPLATE}" "${source}" @ONLY)
    set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${image}")
    add_library(${target} OBJECT "${source}")
endfunction()

# add_firmware_updater(<target> <image>)
#   The firmware_updater program carrying <image>. Tests use it to build
#   variants of the real program around other images. Built in bin/, all
#   of them find the board's module in lib/firmware-updater/.
function(add_firmware_updater target image)
    add_firmware_image(${target}_image "${image}")
    add_executable(${target} "${FWU_SOURCE_DIR}/main.cpp")
    target_link_libraries(${target} PRIVATE fwu_core ${target}_image fwu_warnings)
    # Its board's module, which it loads for --http from beside its bin/.
    add_dependencies(${target} fwu_board_module)
endfunction()
