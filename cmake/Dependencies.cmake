# Header-only dependencies from Debian: Boost.Asio/System, nlohmann/json, CLI11.
add_library(ferrox_deps INTERFACE)
if(CMAKE_CROSSCOMPILING)
    # The cross compiler must not see /usr/include wholesale (Linux headers would shadow mingw's),
    # so it gets a folder that holds only links to the header-only libraries.
    set(_cross_inc ${CMAKE_BINARY_DIR}/cross-include)
    file(MAKE_DIRECTORY ${_cross_inc})
    foreach(_dir boost nlohmann CLI)
        if(NOT EXISTS ${_cross_inc}/${_dir})
            file(CREATE_LINK /usr/include/${_dir} ${_cross_inc}/${_dir} SYMBOLIC)
        endif()
    endforeach()
    target_include_directories(ferrox_deps SYSTEM INTERFACE ${_cross_inc})
else()
    # Natively on Windows (windows-msvc) these come from vcpkg's manifest, vcpkg.json.
    find_package(Boost 1.74 REQUIRED)
    find_package(nlohmann_json 3.11 REQUIRED)
    target_link_libraries(ferrox_deps INTERFACE Boost::headers nlohmann_json::nlohmann_json)
    find_package(CLI11 CONFIG QUIET)
    if(TARGET CLI11::CLI11)
        target_link_libraries(ferrox_deps INTERFACE CLI11::CLI11)
    endif()
endif()
if(WIN32)
    target_link_libraries(ferrox_deps INTERFACE ws2_32 mswsock winmm psapi)
endif()
target_compile_definitions(ferrox_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)

# libsamplerate (BSD-2), the device's resampler. The mingw build (scripts/mingw-deps.sh) and vcpkg install
# its CMake package; Debian ships none, so natively its header and library are found directly.
find_package(SampleRate CONFIG QUIET)
if(NOT TARGET SampleRate::samplerate)
    find_path(FERROX_SAMPLERATE_INCLUDE samplerate.h)
    find_library(FERROX_SAMPLERATE_LIBRARY samplerate)
    if(NOT FERROX_SAMPLERATE_INCLUDE OR NOT FERROX_SAMPLERATE_LIBRARY)
        message(FATAL_ERROR "libsamplerate not found: scripts/install-deps.sh installs it (libsamplerate0-dev, "
                            "and for the Windows build its own static build by scripts/mingw-deps.sh)")
    endif()
    add_library(SampleRate::samplerate UNKNOWN IMPORTED)
    set_target_properties(SampleRate::samplerate PROPERTIES IMPORTED_LOCATION ${FERROX_SAMPLERATE_LIBRARY}
                                                            INTERFACE_INCLUDE_DIRECTORIES ${FERROX_SAMPLERATE_INCLUDE})
endif()
