# Every area globs its own sources, so adding a file never means editing a build list.
# Test sources (*_test.cpp) live under tests/ only.
function(ostrel_glob_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()
