# Compiler cache, fast linker, warnings and sanitizers.
find_program(CCACHE_PROGRAMA ccache)
if(CCACHE_PROGRAMA)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAMA})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAMA})
endif()

find_program(MOLD_PROGRAMA mold)

function(tarvana_objetivo objetivo)
  target_compile_options(${objetivo} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
  if(MOLD_PROGRAMA)
    target_link_options(${objetivo} PRIVATE -fuse-ld=mold)
  endif()
  if(TARVANA_ASAN)
    target_compile_options(${objetivo} PRIVATE -fsanitize=address,undefined
                           -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${objetivo} PRIVATE -fsanitize=address,undefined)
  endif()
  # The heavy headers are parsed once per target.
  get_target_property(tipo ${objetivo} TYPE)
  if(tipo STREQUAL "STATIC_LIBRARY" AND NOT objetivo STREQUAL "tv_common" AND TARGET tv_common)
    target_precompile_headers(${objetivo} REUSE_FROM tv_common)
  elseif(objetivo STREQUAL "tv_common")
    target_precompile_headers(${objetivo} PRIVATE
      <string> <vector> <map> <memory> <optional> <stdexcept> <nlohmann/json.hpp>)
  endif()
endfunction()
