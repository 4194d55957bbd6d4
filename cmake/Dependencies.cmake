# Every library comes from a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
if(TAMSOR_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# Debian builds cpp-httplib as a shared library; its flags must match the build.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Header-only libraries without a CMake package.
add_library(tamsor_asio INTERFACE)
target_compile_definitions(tamsor_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tamsor_asio INTERFACE Threads::Threads)

# Debian builds cpp-httplib as a library; its pkg-config file brings the
# library and the feature macros the header must be compiled with.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(tamsor_httplib INTERFACE)
target_link_libraries(tamsor_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
