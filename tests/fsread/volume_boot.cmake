# The device tree of a boot over one test disk (disk@d7f0000, /dev/tda)
# whose first program is PROGRAM: NAME.dtb in the caller's build directory.
#   norva_volume_dtb(NAME PROGRAM [extra command-line words...])
function(norva_volume_dtb name program)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(dts ${dir}/${name}.dts)
  file(WRITE ${dts}
    "/include/ \"${NORVA_TOP}/boot/dts/console.dts\"\n"
    "&{/hollywood@d000000} {\n"
    "\tdisk@d7f0000 {\n\t\tcompatible = \"norva,test-disk\";\n\t\treg = <0x0d7f0000 0x100>;\n"
    "\t\tinterrupt-parent = <&hollywood_pic>;\n\t\tinterrupts = <24>;\n\t};\n"
    "};\n")
  string(JOIN " " extra ${ARGN})
  add_custom_command(OUTPUT ${dir}/${name}.dtb
    COMMAND ${NORVA_DTC} -q -I dts -O dtb -o ${dir}/${name}.dtb ${dts}
    COMMAND ${NORVA_FDTPUT} -t s ${dir}/${name}.dtb /chosen bootargs
            "oops=panic panic=0 rdinit=${program} ${extra} console=tty0 console=usbgecko0"
    DEPENDS ${dts} ${NORVA_TOP}/boot/dts/console.dts VERBATIM)
  add_custom_target(${name}_dtb ALL DEPENDS ${dir}/${name}.dtb)
endfunction()
