# Imported targets for the system libraries the program stands on (Debian 12 packages).
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(tomlplusplus 3 REQUIRED)
find_package(simdjson 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# GTK 3: linked only by the GUI module (app/gui_module) and the GUI tests' probe program.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
find_package(CURL 7.85 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(ACL REQUIRED IMPORTED_TARGET libacl)

# Optimised builds link Boost.URL, libsodium and libacl from the static archives their Debian
# packages ship: every shared library costs each start its own opening, mappings, relocations and
# symbol look-ups. Only the link changes (on ELF the import declarations compile to nothing), so
# every object stays the same as in the other builds.
if(NOT OSTREL_SANITIZE)
  get_target_property(boost_url_shared Boost::url IMPORTED_LOCATION_RELEASE)
  get_filename_component(boost_url_dir ${boost_url_shared} DIRECTORY)
  find_library(BOOST_URL_ARCHIVE NAMES libboost_url.a HINTS ${boost_url_dir} NO_DEFAULT_PATH REQUIRED)
  set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION_RELEASE ${BOOST_URL_ARCHIVE})
  foreach(module SODIUM ACL)
    find_library(${module}_ARCHIVE NAMES lib${${module}_LIBRARIES}.a HINTS ${${module}_LIBRARY_DIRS} REQUIRED)
    set_target_properties(PkgConfig::${module} PROPERTIES INTERFACE_LINK_LIBRARIES ${${module}_ARCHIVE})
  endforeach()
endif()

# The compile-time half of an imported library (headers, definitions, options), without its link.
function(ostrel_compile_like target scope imported)
  target_include_directories(${target} SYSTEM ${scope} $<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} ${scope} $<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${target} ${scope} $<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_OPTIONS>)
endfunction()

# ostrel_fmt, ostrel_spdlog and ostrel_toml stand for fmt, spdlog and toml++ wherever the program
# links them. Sanitised builds link the shared libraries. Optimised builds map neither libfmt nor
# libtomlplusplus at start, but Debian ships no static archive of them: their compiled halves are
# built from the packages' own headers (cmake/thirdparty_impl/), with the libraries' headers,
# definitions and options passed on unchanged, so every other object keeps its flags.
if(OSTREL_SANITIZE)
  foreach(name fmt spdlog toml)
    add_library(ostrel_${name} INTERFACE)
  endforeach()
  target_link_libraries(ostrel_fmt INTERFACE fmt::fmt)
  target_link_libraries(ostrel_spdlog INTERFACE spdlog::spdlog)
  target_link_libraries(ostrel_toml INTERFACE tomlplusplus::tomlplusplus)
else()
  add_library(ostrel_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/thirdparty_impl/fmt.cpp)
  ostrel_compile_like(ostrel_fmt PUBLIC fmt::fmt)
  add_library(ostrel_toml STATIC ${CMAKE_CURRENT_LIST_DIR}/thirdparty_impl/toml.cpp)
  ostrel_compile_like(ostrel_toml PUBLIC tomlplusplus::tomlplusplus)
  # Nothing includes spdlog: its definitions stay with every object, and its link interface with
  # the compiled fmt in place of libfmt (the threads library first, so -pthread keeps its place).
  add_library(ostrel_spdlog INTERFACE)
  ostrel_compile_like(ostrel_spdlog INTERFACE spdlog::spdlog)
  target_link_libraries(ostrel_spdlog INTERFACE Threads::Threads ostrel_fmt)
endif()
