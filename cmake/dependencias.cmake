# Every library the program uses, gathered in one interface target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
find_library(HPDF_LIB hpdf REQUIRED)

add_library(tv_dependencias INTERFACE)
target_link_libraries(tv_dependencias INTERFACE
  nlohmann_json::nlohmann_json CURL::libcurl SQLite::SQLite3 PostgreSQL::PostgreSQL
  OpenSSL::SSL OpenSSL::Crypto PNG::PNG ZLIB::ZLIB pugixml::pugixml
  PkgConfig::HTTPLIB PkgConfig::QRENCODE PkgConfig::LIBZIP PkgConfig::UTF8PROC
  PkgConfig::PCRE2 PkgConfig::XLSXWRITER ${HPDF_LIB} Threads::Threads dl)

# The desktop window is optional and lives in a module of its own (see CMakeLists.txt): without
# WebKitGTK the program serves the front end alone.
pkg_check_modules(WEBKIT QUIET IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
