# Third-party libraries, all from Debian 12 packages (scripts/deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(boost_context 1.74 REQUIRED CONFIG)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_library(UNISTRING_LIBRARY unistring REQUIRED)
add_library(tuvo_unistring INTERFACE)
target_link_libraries(tuvo_unistring INTERFACE ${UNISTRING_LIBRARY})
