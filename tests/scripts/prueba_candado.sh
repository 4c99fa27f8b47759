#!/usr/bin/env bash
# The launcher script with a held build-folder lock: the fast start (nothing changed) does not
# wait for it, and a start that has to build waits instead of building beside the other one.
set -euo pipefail
LANZADOR="$1"
raiz="$(mktemp -d)"
trap 'kill "${tenedor:-}" 2>/dev/null || true; rm -rf "$raiz"' EXIT
cp "$LANZADOR" "$raiz/tarvana"
mkdir -p "$raiz/build" "$raiz/src"
printf '#!/bin/sh\necho "programa $*"\n' >"$raiz/build/tarvana"
chmod +x "$raiz/tarvana" "$raiz/build/tarvana"
touch "$raiz/build/.listo"

# The other build: holds the lock until killed (sleep keeps the locked descriptor; its output
# goes nowhere, so CTest does not wait for it).
( exec 8>"$raiz/build/.candado"; flock 8; exec sleep 60 ) >/dev/null 2>&1 &
tenedor=$!
for _ in $(seq 50); do
  if ! flock -n "$raiz/build/.candado" true; then break; fi
  sleep 0.1
done

salida="$(timeout 10 "$raiz/tarvana" --sin-ventana)" || { echo "FALLA: el arranque rápido esperó el candado"; exit 1; }
[ "$salida" = "programa --sin-ventana" ] || { echo "FALLA: salida inesperada: $salida"; exit 1; }

sleep 1.1
touch "$raiz/src/cambio.cpp"
codigo=0
salida="$(timeout 3 "$raiz/tarvana" 2>/dev/null)" || codigo=$?
[ "$codigo" = 124 ] || { echo "FALLA: con un cambio pendiente no esperó el candado (código $codigo)"; exit 1; }
[ -z "$salida" ] || { echo "FALLA: arrancó el programa sin construir: $salida"; exit 1; }
echo "1 passed, 0 failed"
