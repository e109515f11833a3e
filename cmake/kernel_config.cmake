# The build configuration carried by the kernel image: the settings of this
# console build that shape kimage, written as option=value lines with
# comment lines, compressed with gzip and linked between the markers
# "IKCFG_ST" and "IKCFG_ED" (/proc/config.gz reads the stream).

# Writes the text and the assembly source that carries its gzip stream;
# the source goes into the kernel library (the caller adds it).
#   norva_kernel_config(out_source)
function(norva_kernel_config out_source)
  set(dir ${CMAKE_BINARY_DIR}/kernel)
  file(MAKE_DIRECTORY ${dir})
  file(STRINGS ${NORVA_TOP}/include/norva/uts_namespace.h release_line
       REGEX "#define NORVA_RELEASE ")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" release "${release_line}")
  string(REPLACE ";" " " common "${NORVA_KERNEL_COMMON_FLAGS}")
  string(REPLACE ";" " " warnings "${NORVA_KERNEL_WARNINGS}")
  string(REPLACE ";" " " notes "${NORVA_KIMAGE_NOTES}")
  string(REPLACE ";" " " layout "${NORVA_KIMAGE_LAYOUT}")
  string(STRIP "${CMAKE_CXX_FLAGS}" target_flags)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  string(STRIP "${CMAKE_CXX_FLAGS_${type}}" type_flags)
  set(text "#\n# Norva kernel build configuration\n#\n")
  string(APPEND text "NORVA_RELEASE=\"${release}\"\n")
  string(APPEND text "\n# Target\nNORVA_TARGET=\"${CMAKE_CXX_COMPILER_TARGET}\"\n")
  string(APPEND text "NORVA_CPU=\"750\"\nNORVA_FLOAT=\"soft\"\nNORVA_BYTE_ORDER=\"big\"\n")
  string(APPEND text "\n# Toolchain\n")
  string(APPEND text "NORVA_COMPILER=\"${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\"\n")
  string(APPEND text "NORVA_LINKER=\"${NORVA_LLD}\"\n")
  string(APPEND text "NORVA_BUILD_TYPE=\"${CMAKE_BUILD_TYPE}\"\n")
  string(APPEND text "NORVA_CXX_STANDARD=${CMAKE_CXX_STANDARD}\n")
  string(APPEND text "NORVA_TARGET_FLAGS=\"${target_flags}\"\n")
  string(APPEND text "NORVA_OPTIMISATION_FLAGS=\"${type_flags}\"\n")
  string(APPEND text "NORVA_KERNEL_FLAGS=\"${common}\"\n")
  string(APPEND text "NORVA_KERNEL_WARNINGS=\"${warnings}\"\n")
  string(APPEND text "\n# Image\nNORVA_KERNEL_BASE=0xc0000000\nNORVA_LOAD_ADDRESS=0x0\n")
  string(APPEND text "NORVA_LINKER_SCRIPT=\"arch/powerpc/kernel/kimage.lds\"\n")
  string(APPEND text "NORVA_IMAGE_NOTES=\"${notes}\"\nNORVA_IMAGE_LAYOUT=\"${layout}\"\n")
  string(APPEND text "NORVA_SYMBOL_TABLE=y\nNORVA_BUILTIN_ARCHIVE=\"cpio newc, lz4 legacy\"\n")
  string(APPEND text "NORVA_BUILD_CONFIG_FILE=y\n")
  string(APPEND text "\n# Libraries built into the image\n")
  string(APPEND text "NORVA_LIB_FDT=y\nNORVA_LIB_LZ4=y\nNORVA_LIB_ZSTD=y\nNORVA_LIB_XXHASH=y\n")
  string(APPEND text "\n# Modules\nNORVA_MODULES=y\nNORVA_MODULE_UNLOAD=y\n")
  string(APPEND text "NORVA_MODULE_VERMAGIC=\"${release} preempt mod_unload \"\n")
  file(WRITE ${dir}/config.txt.new "${text}")
  file(COPY_FILE ${dir}/config.txt.new ${dir}/config.txt ONLY_IF_DIFFERENT)

  add_custom_command(
    OUTPUT ${dir}/config.txt.gz
    COMMAND ${NORVA_GZIP} -9 -n -k -f ${dir}/config.txt
    DEPENDS ${dir}/config.txt
    COMMENT "Compressing the build configuration"
    VERBATIM)
  add_custom_target(kernel_config_gz DEPENDS ${dir}/config.txt.gz)

  set(src ${dir}/config_data.S)
  file(WRITE ${src}.new
       "/* The build configuration's gzip stream between its two markers. */\n"
       "\t.section .rodata.kernel_config, \"a\"\n"
       "\t.ascii \"IKCFG_ST\"\n"
       "\t.globl kernel_config_data\n"
       "kernel_config_data:\n"
       "\t.incbin \"${dir}/config.txt.gz\"\n"
       "\t.globl kernel_config_data_end\n"
       "kernel_config_data_end:\n"
       "\t.ascii \"IKCFG_ED\"\n")
  file(COPY_FILE ${src}.new ${src} ONLY_IF_DIFFERENT)
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${dir}/config.txt.gz)
  set(${out_source} ${src} PARENT_SCOPE)
endfunction()
