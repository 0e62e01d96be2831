# Makes the bundle's icon file OUTPUT from the square PNG INPUT with the tools
# every Mac has: sips draws each size of the icon set, iconutil packs it.
# Run as `cmake -DINPUT=... -DOUTPUT=... -P make_icns.cmake`.
get_filename_component(output_dir ${OUTPUT} DIRECTORY)
get_filename_component(output_name ${OUTPUT} NAME_WE)
set(iconset ${output_dir}/${output_name}.iconset)
file(REMOVE_RECURSE ${iconset})
file(MAKE_DIRECTORY ${iconset})

# Every size an icon set names, each also at twice the pixels for Retina
# screens; 1024 pixels is drawn up from the 512-pixel source.
foreach(points 16 32 128 256 512)
  math(EXPR pixels "${points} * 2")
  execute_process(
    COMMAND sips -z ${points} ${points} ${INPUT} --out ${iconset}/icon_${points}x${points}.png
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  execute_process(
    COMMAND sips -z ${pixels} ${pixels} ${INPUT} --out ${iconset}/icon_${points}x${points}@2x.png
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
endforeach()

execute_process(COMMAND iconutil --convert icns --output ${OUTPUT} ${iconset} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${iconset})
