# Initial archives for images: tools/pack_archive over list files (their
# format is in the tool's help), compressed in LZ4 legacy frames.
#
#   norva_archive_image(name [LISTS file ...] [ENTRIES line ...]
#                       [DEPENDS file-or-target ...] [PLAIN] [CUT bytes])
#
# Writes ${CMAKE_CURRENT_BINARY_DIR}/<name>.archive (target <name>_file;
# nothing listed: an empty archive) and, in the console tree, the OBJECT
# library <name> that carries it as an image's built-in archive: the
# symbols builtin_archive and builtin_archive_size in the start-up data.
# A list names its files relative to its own directory or by absolute
# path. ENTRIES are list lines given here (generator expressions allowed,
# such as $<TARGET_FILE:program>), packed after the LISTS; name their
# files by absolute path. Put built files and their targets in DEPENDS.
# CUT drops the last bytes of the cpio archive (before compression): a
# truncated archive for the tests of the unpacker.
# The device nodes of a test kernel's archive: the default image's few and
# the fixed nodes its first programs open without the device file system.
set(NORVA_TEST_DEV_NODES ${NORVA_TOP}/init/dev_nodes.list ${NORVA_TOP}/init/fixed_dev_nodes.list
    CACHE INTERNAL "the device node lists of the test kernels' archives")

function(norva_archive_image name)
  cmake_parse_arguments(A "PLAIN" "CUT" "LISTS;ENTRIES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.archive)
  set(plain)
  if(A_PLAIN)
    set(plain --plain)
  endif()
  if(A_CUT)
    list(APPEND plain --cut ${A_CUT})
  endif()
  set(lists)
  foreach(list IN LISTS A_LISTS)
    get_filename_component(abs ${list} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND lists ${abs})
  endforeach()
  if(A_ENTRIES)
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}-entries.list)
    list(JOIN A_ENTRIES "\n" text)
    file(GENERATE OUTPUT ${generated} CONTENT "${text}\n")
    list(APPEND lists ${generated})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${NORVA_TOP}/tools/pack_archive ${plain} -o ${out} ${lists}
    DEPENDS ${NORVA_TOP}/tools/pack_archive ${lists} ${A_DEPENDS}
    COMMENT "Packing the initial archive ${name}"
    VERBATIM)
  add_custom_target(${name}_file DEPENDS ${out})
  if(NORVA_TREE STREQUAL "console")
    set(asm ${CMAKE_CURRENT_BINARY_DIR}/${name}-data.S)
    file(WRITE ${asm}
         "/* The built-in initial archive ${name} and its length, in start-up data. */\n"
         "\t.section \".init.data\", \"aw\"\n"
         "\t.globl builtin_archive\n"
         "\t.balign 4\n"
         "builtin_archive:\n"
         "\t.incbin \"${out}\"\n"
         "builtin_archive_end:\n"
         "\t.section \".init.rodata\", \"a\"\n"
         "\t.globl builtin_archive_size\n"
         "\t.balign 4\n"
         "builtin_archive_size:\n"
         "\t.long builtin_archive_end - builtin_archive\n")
    set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${out})
    add_library(${name} OBJECT ${asm})
    add_dependencies(${name} ${name}_file)
  endif()
endfunction()
