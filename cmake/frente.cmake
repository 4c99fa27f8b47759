# The front end's libraries come from node_modules (installed by scripts/preparar with npm ci)
# and are copied into the served folder frontend/vendor, which git ignores. A script rather than
# file dependencies, so a node_modules installed after configuring is picked up.
add_custom_target(frente_vendor ALL
  COMMAND ${CMAKE_COMMAND} -DRAIZ=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/copiar_vendor.cmake
  COMMENT "Bibliotecas del frente en frontend/vendor"
  VERBATIM)
