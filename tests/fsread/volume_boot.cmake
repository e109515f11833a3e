# The device tree of a boot over test disks (disk@d7f0000 is /dev/tda, the
# next ones tdb to tdd) whose first program is PROGRAM, with further words
# for its command line: NAME.dtb in the caller's build directory.
#   norva_volume_dtb(NAME PROGRAM [DISKS n] [WORDS word...])
function(norva_volume_dtb name program)
  cmake_parse_arguments(V "" "DISKS" "WORDS" ${ARGN})
  if(NOT V_DISKS)
    set(V_DISKS 1)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(dts ${dir}/${name}.dts)
  set(nodes "")
  math(EXPR last "${V_DISKS} - 1")
  foreach(n RANGE ${last})
    math(EXPR irq "24 + ${n}")
    string(APPEND nodes "\tdisk@d7f0${n}00 {\n\t\tcompatible = \"norva,test-disk\";\n"
           "\t\treg = <0x0d7f0${n}00 0x100>;\n"
           "\t\tinterrupt-parent = <&hollywood_pic>;\n\t\tinterrupts = <${irq}>;\n\t};\n")
  endforeach()
  file(WRITE ${dts}
    "/include/ \"${NORVA_TOP}/boot/dts/console.dts\"\n"
    "&{/hollywood@d000000} {\n${nodes}};\n")
  string(JOIN " " words ${V_WORDS})
  add_custom_command(OUTPUT ${dir}/${name}.dtb
    COMMAND ${NORVA_DTC} -q -I dts -O dtb -o ${dir}/${name}.dtb ${dts}
    COMMAND ${NORVA_FDTPUT} -t s ${dir}/${name}.dtb /chosen bootargs
            "oops=panic panic=0 rdinit=${program} ${words} console=tty0 console=usbgecko0"
    DEPENDS ${dts} ${NORVA_TOP}/boot/dts/console.dts VERBATIM)
  add_custom_target(${name}_dtb ALL DEPENDS ${dir}/${name}.dtb)
endfunction()
