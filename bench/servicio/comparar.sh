#!/usr/bin/env bash
# The service's own figures and its throughput against an equivalent FastAPI + uvicorn service,
# in one run on this machine:
#   - resident memory of `tarvana --sin-ventana` when idle,
#   - process start to first answer (median of 20 starts, fresh data folder),
#   - requests per second (wrk, 2 threads, 16 connections, 10 s) on GET /api/config and
#     GET /api/stock (200 products) for both services.
# Usage: bench/servicio/comparar.sh [build folder]   (installs wrk and FastAPI through scripts/preparar --medir)
set -euo pipefail
RAIZ="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
CONSTRUCCION="${1:-$RAIZ/build}"
BIN="$CONSTRUCCION/tarvana"
"$RAIZ/scripts/preparar" --medir >&2
TMP="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$TMP"' EXIT

puerto_libre() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
esperar() { for _ in $(seq 1 400); do curl -fs "http://127.0.0.1:$1/api/config" >/dev/null && return 0; sleep 0.025; done; return 1; }

# Start to first answer, fresh data folder each time.
python3 - "$BIN" "$TMP" <<'PY'
import os, socket, subprocess, sys, time, statistics, shutil, tempfile
binario, tmp = sys.argv[1], sys.argv[2]
tiempos = []
for i in range(20):
    d = tempfile.mkdtemp(dir=tmp)
    s = socket.socket(); s.bind(("127.0.0.1", 0)); puerto = s.getsockname()[1]; s.close()
    env = dict(os.environ, APP_CARPETA_DATOS=d)
    t0 = time.perf_counter()
    p = subprocess.Popen([binario, "--sin-ventana", "--puerto", str(puerto)], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            c = socket.create_connection(("127.0.0.1", puerto), timeout=1)
            c.sendall(f"GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{puerto}\r\nConnection: close\r\n\r\n".encode())
            if c.recv(12).startswith(b"HTTP/1.1 200"):
                c.close(); break
            c.close()
        except OSError:
            time.sleep(0.001)
    tiempos.append((time.perf_counter() - t0) * 1000)
    p.terminate(); p.wait()
    shutil.rmtree(d, ignore_errors=True)
print(f"arranque hasta la primera respuesta: mediana {statistics.median(tiempos):.1f} ms "
      f"(min {min(tiempos):.1f}, max {max(tiempos):.1f}, 20 arranques)")
PY

DATOS="$TMP/datos"; mkdir -p "$DATOS"
P1="$(puerto_libre)"
APP_CARPETA_DATOS="$DATOS" "$BIN" --sin-ventana --puerto "$P1" >/dev/null 2>&1 &
PID=$!
esperar "$P1"
# 200 products, straight into the database the service created.
python3 - "$DATOS/inventario.db" <<'PY'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.executemany("INSERT INTO productos (sku, nombre, categoria, cantidad_stock, precio, unidad) VALUES (?,?,?,?,?,?)",
                [(f"P{i:05d}", f"Producto de prueba número {i}", "Almacén", 100 + i, 150.5 + i, "un" if i % 5 else "g")
                 for i in range(200)])
con.commit()
PY
sleep 2
echo "memoria residente en reposo: $(awk '/VmRSS/{print $2/1024 " MB"}' /proc/$PID/status)"

medir() {  # url → requests/s
  wrk -t2 -c16 -d10s --latency "$1" 2>/dev/null | awk '/Requests\/sec/{print $2}'
}
T_CONFIG="$(medir "http://127.0.0.1:$P1/api/config")"
CODIGO_STOCK="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$P1/api/stock")"
T_STOCK=""
[ "$CODIGO_STOCK" = 200 ] && T_STOCK="$(medir "http://127.0.0.1:$P1/api/stock")"
kill $PID; wait $PID 2>/dev/null || true

P2="$(puerto_libre)"
# Debian's interpreter: the packages come from apt, not from whatever python3 is first on PATH.
(cd "$RAIZ/bench/servicio" && APP_CARPETA_DATOS="$DATOS" /usr/bin/python3 -m uvicorn equivalente_fastapi:app \
   --host 127.0.0.1 --port "$P2" --workers 2 --log-level warning) &
esperar "$P2"
F_CONFIG="$(medir "http://127.0.0.1:$P2/api/config")"
F_STOCK="$(medir "http://127.0.0.1:$P2/api/stock")"

printf '%-12s %12s %12s %8s\n' "ruta" "tarvana" "fastapi" "razón"
printf '%-12s %12s %12s %8s\n' "/api/config" "$T_CONFIG" "$F_CONFIG" "$(python3 -c "print(f'{$T_CONFIG/$F_CONFIG:.1f}x')")"
if [ -n "$T_STOCK" ]; then
  printf '%-12s %12s %12s %8s\n' "/api/stock" "$T_STOCK" "$F_STOCK" "$(python3 -c "print(f'{$T_STOCK/$F_STOCK:.1f}x')")"
else
  echo "/api/stock: la ruta todavía no existe en este programa (respondió $CODIGO_STOCK)"
fi
