# The test build is a unity build: each target's own sources compile sixteen to a translation
# unit, so the heavy headers (JSON, Asio, Beast, the test framework) are parsed once per batch
# instead of once per file, which halves the build's processor time; sixteen cost about a
# quarter less than eight. Every file-local name (anonymous namespace, static, alias) is
# therefore named for its own file, not `E`, `show` or `kToken`, so that neighbours can share a
# batch. The batches are written here rather than by CMake's own unity build because they name
# their sources by paths relative to themselves: a clone in another folder writes the same
# batches, and the compiler cache serves it.
option(OSTREL_UNITY "Compile each target's sources in batches" OFF)
set(OSTREL_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

function(ostrel_unity_write binary_dir target index text)
  set(file ${binary_dir}/unity/${target}_${index}.cpp)
  # Written only when it changes, so a new configure run rebuilds nothing it need not.
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
  set(batch_file ${file} PARENT_SCOPE)
endfunction()

function(ostrel_unity_target target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  # A target may ask for smaller batches (OSTREL_UNITY_BATCH), where a few of its sources are
  # heavy enough that one batch of them would hold up the end of a build on few processors.
  get_target_property(batch ${target} OSTREL_UNITY_BATCH)
  if(NOT batch)
    set(batch ${OSTREL_UNITY_BATCH})
  endif()
  set(kept)
  set(text "")
  set(count 0)
  set(index 0)
  foreach(source ${sources})
    set(path ${source})
    if(NOT IS_ABSOLUTE ${path})
      set(path ${source_dir}/${source})
    endif()
    # Only the project's own C++ sources; generated files, and sources marked to stay out of
    # batches, keep their own translation unit.
    string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" at)
    get_source_file_property(alone ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(path MATCHES "\\.cpp$" AND at EQUAL 0 AND EXISTS ${path} AND NOT alone)
      file(RELATIVE_PATH relative ${binary_dir}/unity ${path})
      string(APPEND text "#include \"${relative}\"\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL batch)
        ostrel_unity_write(${binary_dir} ${target} ${index} "${text}")
        list(APPEND kept ${batch_file})
        math(EXPR index "${index} + 1")
        set(text "")
        set(count 0)
      endif()
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  if(count GREATER 0)
    ostrel_unity_write(${binary_dir} ${target} ${index} "${text}")
    list(APPEND kept ${batch_file})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# Every compiled target defined in `dir` and the folders below it.
function(ostrel_unity_folder dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      ostrel_unity_target(${target})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder ${folders})
    ostrel_unity_folder(${folder})
  endforeach()
endfunction()
