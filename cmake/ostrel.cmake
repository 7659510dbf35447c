# Every area globs its own sources, so adding a file never means editing a build list.
# Test sources (*_test.cpp) live under tests/ only.
function(ostrel_glob_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Builds files (images, text) into a target: each file becomes the generated header
# "embedded/<symbol>.hpp", which defines the array ostrel::embedded::<symbol> of its bytes.
function(ostrel_embed target symbol file)
  set(header ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.hpp)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${header} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# The three raster images of a brand record: <prefix>_app_icon_png, <prefix>_tray_icon_png
# and <prefix>_app_icon_ico from app_icon.png, tray_icon.png and app_icon.ico in <folder>.
function(ostrel_embed_brand_images target prefix folder)
  foreach(file app_icon.png tray_icon.png app_icon.ico)
    string(REPLACE "." "_" symbol ${file})
    ostrel_embed(${target} ${prefix}_${symbol} ${folder}/${file})
  endforeach()
endfunction()
