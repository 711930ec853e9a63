# Every dependency is a Debian package installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBJWT REQUIRED IMPORTED_TARGET libjwt)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
# The INI reader (libsimpleini-dev) and the template engine (libkainjow-mustache-dev) are one
# header each.
find_path(SIMPLEINI_INCLUDE_DIR SimpleIni.h REQUIRED)
find_path(MUSTACHE_INCLUDE_DIR kainjow/mustache.hpp REQUIRED)
# Optional: CPU profiles (gperftools) and the log search prefilter (Hyperscan).
pkg_check_modules(PROFILER IMPORTED_TARGET libprofiler)
pkg_check_modules(HYPERSCAN IMPORTED_TARGET libhs)
