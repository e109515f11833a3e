# The console tree: kimage, bootwrap and the programs that run on the console.

include(${NORVA_TOP}/cmake/deps_console.cmake)
include(${NORVA_TOP}/cmake/kernel_config.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(NORVA_NM NAMES llvm-nm-14 llvm-nm nm REQUIRED)
find_program(NORVA_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
find_program(NORVA_DTC dtc REQUIRED)
find_program(NORVA_GZIP gzip REQUIRED)

# GCC's runtime for this 32-bit target: the compiler calls its helpers for
# 64-bit arithmetic.
set(NORVA_LIBGCC /usr/lib/gcc-cross/powerpc-linux-gnu/12/libgcc.a)
if(NOT EXISTS ${NORVA_LIBGCC})
  message(FATAL_ERROR "${NORVA_LIBGCC} missing: run tools/setup")
endif()

# Compile flags of the project's own console code.
function(norva_console_flags target)
  target_compile_options(${target} PRIVATE ${NORVA_KERNEL_COMMON_FLAGS}
                         $<$<COMPILE_LANGUAGE:CXX>:${NORVA_KERNEL_WARNINGS}>)
  target_include_directories(${target} PRIVATE ${NORVA_KERNEL_INCLUDES}
                             ${NORVA_TOP}/arch/powerpc/include)
endfunction()

# Records that only their section finds (the machine description, the
# drivers' start-up calls) are named to the linker, so that the archive
# members holding them are linked into every test kernel (kimage links
# every member).
set(NORVA_KIMAGE_ROOTS -Wl,--undefined=mach_wii -Wl,--undefined=hlwd_ipc_driver_init
    -Wl,--undefined=gcn_rsw_driver_init -Wl,--undefined=vdso_init
    -Wl,--undefined=mem_devices_init -Wl,--undefined=usbgecko_tty_init
    -Wl,--undefined=bio_start_up -Wl,--undefined=disk_class_start_up
    -Wl,--undefined=deadline_start_up -Wl,--undefined=blk_ioc_start_up
    -Wl,--undefined=hlwd_gpio_driver_init)
# Every kernel image carries a build ID in its notes (/sys/kernel/notes).
set(NORVA_KIMAGE_NOTES -Wl,--build-id=sha1)
# Its one segment starts in the file at the next 4 KB after the headers, not
# at 64 KB: the wrapper inflates the whole file, gap included.
set(NORVA_KIMAGE_LAYOUT -Wl,-z,max-page-size=4096)
# The unpacking of the built-in archive into rootfs at start-up: kimage and
# the test kernels that run programs from their archive.
set(NORVA_KIMAGE_ARCHIVE_ROOTS -Wl,--undefined=rootfs_populate)

# The kernel library of kimage: every kernel source of both lists.
function(norva_finish_console_kernel)
  get_property(srcs GLOBAL PROPERTY NORVA_KERNEL_SOURCES)
  get_property(con GLOBAL PROPERTY NORVA_CONSOLE_KERNEL_SOURCES)
  norva_kernel_config(config_source)
  add_library(norva_kernel STATIC ${srcs} ${con} ${config_source})
  add_dependencies(norva_kernel kernel_config_gz)
  norva_console_flags(norva_kernel)
  norva_vdso_dependency(norva_kernel)
  target_link_libraries(norva_kernel PUBLIC dep_libfdt dep_lz4 dep_zstd dep_xxhash)

  # Every symbol the console kernel objects leave undefined is accounted
  # for: defined by what kimage links (the dependency libraries, GCC's
  # runtime, the entry code, the linker script) or named in the tracked list
  # of services still missing, whose stale lines fail the check as well.
  # And every start-up call the objects define is in kimage.
  set(combined ${CMAKE_BINARY_DIR}/kernel/kernel-console.o)
  set(missing ${NORVA_TOP}/cmake/console_missing_services.txt)
  set(lds ${NORVA_TOP}/arch/powerpc/kernel/kimage.lds)
  set(provided --provided=${NORVA_LIBGCC}
      "--provided=$<JOIN:$<TARGET_OBJECTS:kimage>,$<SEMICOLON>--provided=>"
      "--provided=$<JOIN:$<TARGET_OBJECTS:archive_default>,$<SEMICOLON>--provided=>")
  foreach(dep dep_libfdt dep_lz4 dep_zstd)
    list(APPEND provided --provided=$<TARGET_FILE:${dep}>)
  endforeach()
  add_custom_command(
    OUTPUT ${combined}.checked
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/kernel
    COMMAND ${NORVA_LLD} -r -o ${combined} --whole-archive $<TARGET_FILE:norva_kernel>
    COMMAND ${Python3_EXECUTABLE} ${NORVA_TOP}/tools/kernel_symbols.py console --strict
            --nm ${NORVA_NM} --input ${combined} --stamp ${combined}.checked
            --missing ${missing} --linker-script ${lds} ${provided}
            --image $<TARGET_FILE:kimage>
    DEPENDS norva_kernel kimage archive_default dep_libfdt dep_lz4 dep_zstd ${NORVA_TOP}/tools/kernel_symbols.py
            ${missing} ${lds}
    COMMENT "Checking the console kernel objects' undefined symbols"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(norva_kernel_check ALL DEPENDS ${combined}.checked)
endfunction()

# A freestanding program for the console linked with its own script.
#   norva_console_program(name SOURCES ... LINKER_SCRIPT file [LIBS ...])
function(norva_console_program name)
  cmake_parse_arguments(P "" "LINKER_SCRIPT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  norva_console_flags(${name})
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${P_LINKER_SCRIPT})
  target_link_options(${name} PRIVATE -Wl,-T,${P_LINKER_SCRIPT} -Wl,--gc-sections
                      -Wl,-Map,${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  target_link_libraries(${name} PRIVATE ${P_LIBS} ${NORVA_LIBGCC})
endfunction()

# A test kernel: the kernel's entry and linker script with the test's own
# sources over the kernel library, the named functions wrapped
# (-Wl,--wrap), written as NAME in the build tree and carried by its own
# boot wrapper. ARCHIVE names its built-in archive (norva_archive_image;
# archive_devices, the device nodes alone, by default).
#   norva_test_kernel(NAME BOOTWRAP name SOURCES ... [WRAP symbol ...] [ARCHIVE name])
function(norva_test_kernel name)
  cmake_parse_arguments(K "" "BOOTWRAP;ARCHIVE" "SOURCES;WRAP" ${ARGN})
  set(arch ${NORVA_TOP}/arch/powerpc/kernel)
  if(NOT K_ARCHIVE)
    set(K_ARCHIVE archive_devices)
  endif()
  norva_console_program(${name}
    SOURCES ${arch}/head.S $<TARGET_OBJECTS:${K_ARCHIVE}> ${K_SOURCES}
    LINKER_SCRIPT ${arch}/kimage.lds
    LIBS norva_kernel)
  set(options ${NORVA_KIMAGE_ROOTS} ${NORVA_KIMAGE_NOTES} ${NORVA_KIMAGE_LAYOUT})
  foreach(symbol ${K_WRAP})
    list(APPEND options -Wl,--wrap=${symbol})
  endforeach()
  target_link_options(${name} PRIVATE ${options})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name} SUFFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  bootwrap_image(${K_BOOTWRAP} KERNEL ${name})
endfunction()

# The compressed symbol table of a kernel image: the image is linked first
# with the empty table, then with the table of that link, and last with the
# table of the second link, which holds the same names and so has the same
# size: the final image's symbols are where its table says, and a check
# after the link fails the build if any moved.
#   norva_kallsyms_link(target)
function(norva_kallsyms_link target)
  get_target_property(srcs ${target} SOURCES)
  get_target_property(opts ${target} LINK_OPTIONS)
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(deps ${target} LINK_DEPENDS)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  set(tool ${NORVA_TOP}/tools/kallsyms_table.py)
  set(table "")
  foreach(stage 1 2)
    set(name ${target}.syms${stage})
    add_executable(${name} ${srcs} ${table})
    norva_console_flags(${name})
    string(REPLACE "/${target}.map" "/${name}.map" stage_opts "${opts}")
    target_link_options(${name} PRIVATE ${stage_opts})
    target_link_libraries(${name} PRIVATE ${libs})
    set_target_properties(${name} PROPERTIES LINK_DEPENDS "${deps}" OUTPUT_NAME ${name}
                          SUFFIX "" RUNTIME_OUTPUT_DIRECTORY ${dir})
    set(table ${dir}/kallsyms/${name}.S)
    add_custom_command(
      OUTPUT ${table}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/kallsyms
      COMMAND ${Python3_EXECUTABLE} ${tool} table --nm ${NORVA_NM}
              --image $<TARGET_FILE:${name}> --output ${table}
      DEPENDS ${name} ${tool}
      COMMENT "Building the symbol table of ${name}"
      VERBATIM)
  endforeach()
  target_sources(${target} PRIVATE ${table})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${tool} check --nm ${NORVA_NM}
            --image $<TARGET_FILE:${target}> --against $<TARGET_FILE:${target}.syms2>
    VERBATIM)
endfunction()

# A loadable module: its sources compiled with the kernel's flags (no
# position-independent code, no small data, no floating point), partly
# linked into NAME.ko with the empty trampoline sections, its exported
# symbols sorted into "__ksymtab", and checked to be a big-endian PowerPC
# relocatable object with only the relocation types the loader applies.
#   norva_console_module(name SOURCES ...)
find_program(NORVA_READELF NAMES llvm-readelf-14 llvm-readelf REQUIRED)
function(norva_console_module name)
  cmake_parse_arguments(M "" "" "SOURCES" ${ARGN})
  set(dir ${NORVA_TOP}/tests/modules)
  add_library(${name}_objs OBJECT ${M_SOURCES} ${dir}/module_sections.S)
  norva_console_flags(${name}_objs)
  target_compile_options(${name}_objs PRIVATE -g0 -fno-asynchronous-unwind-tables
                         -fno-unwind-tables -msoft-float -fno-pic)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.ko)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${NORVA_LLD} -r -T ${dir}/module.lds -o ${out}.o $<TARGET_OBJECTS:${name}_objs>
    COMMAND ${NORVA_OBJCOPY} --rename-section .module_plt=.plt ${out}.o ${out}
    COMMAND ${Python3_EXECUTABLE} ${NORVA_TOP}/tools/module_image_check.py
            --readelf ${NORVA_READELF} ${out}
    DEPENDS ${name}_objs $<TARGET_OBJECTS:${name}_objs> ${dir}/module.lds
            ${NORVA_TOP}/tools/module_image_check.py
    COMMENT "Linking module ${name}.ko"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
endfunction()
