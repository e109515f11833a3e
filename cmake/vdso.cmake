# The vDSO image: a position-independent 32-bit big-endian PowerPC shared
# object built with the console toolchain in both trees (the kernel embeds
# it; the host tests read it as a user program would), outside the trees'
# own compile rules because it is user code with its own flags and link.

set(NORVA_VDSO_FLAGS
    --target=powerpc-unknown-elf -mcpu=750 -msoft-float -fPIC -O2 -ffreestanding -nostdinc
    -isystem ${NORVA_CLANG_RESOURCE}/include -fno-jump-tables -fno-stack-protector
    -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-unwind-tables
    -I${NORVA_TOP}/include -I${NORVA_TOP}/arch/powerpc/include
    -Wall -Wextra -Werror -Wno-unused-parameter)
set(NORVA_VDSO_CXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# Builds OUTPUT from SOURCES (C++ and assembly) with the two scripts, and
# the custom target `name` that stands for it.
#   norva_vdso_image(name OUTPUT file SOURCES ... LINKER_SCRIPT file VERSION_SCRIPT file
#                    SONAME name)
function(norva_vdso_image name)
  cmake_parse_arguments(V "" "OUTPUT;LINKER_SCRIPT;VERSION_SCRIPT;SONAME" "SOURCES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  set(objects)
  foreach(src IN LISTS V_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(stem ${src} NAME)
    set(obj ${dir}/${stem}.o)
    if(src MATCHES "\\.cc$")
      set(lang_flags -x c++ ${NORVA_VDSO_CXX_FLAGS})
    else()
      set(lang_flags -x assembler-with-cpp)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND clang ${NORVA_VDSO_FLAGS} ${lang_flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Compiling the vDSO's ${stem}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${V_OUTPUT}
    COMMAND ${NORVA_LLD} -shared -soname ${V_SONAME} --version-script ${V_VERSION_SCRIPT}
            -T ${V_LINKER_SCRIPT} --hash-style=sysv --no-undefined -z noexecstack
            -z max-page-size=4096 --build-id=none -o ${V_OUTPUT} ${objects}
    DEPENDS ${objects} ${V_LINKER_SCRIPT} ${V_VERSION_SCRIPT}
    COMMENT "Linking the vDSO image"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${V_OUTPUT})
endfunction()

# The kernel objects that embed the image wait for it.
function(norva_vdso_dependency target)
  if(TARGET norva_vdso)
    add_dependencies(${target} norva_vdso)
  endif()
endfunction()
