# Baseline for comparar.sh only (never shipped): the same two answers as Tarvana's
# GET /api/config and GET /api/stock, served by FastAPI on uvicorn, doing the same work per
# request (five file-status lookups for the configuration check, a new SQLite connection per
# request for the catalogue).
import json
import os
import sqlite3

from fastapi import FastAPI

DATOS = os.environ["APP_CARPETA_DATOS"]
FIRMADOS = ["configuracion.json", "certificado.crt", "clave_privada.key", "certificado_homologacion.crt",
            "clave_privada_homologacion.key"]
with open(os.path.join(DATOS, "configuracion.json"), encoding="utf-8") as f:
    CONFIG = json.load(f)

app = FastAPI()


def firma():
    r = []
    for n in FIRMADOS:
        try:
            r.append(os.stat(os.path.join(DATOS, n)).st_mtime_ns)
        except FileNotFoundError:
            r.append(-1)
    return r


@app.get("/api/config")
def ver_config():
    firma()
    comercio = CONFIG.get("nombre_fantasia") or CONFIG.get("razon_social") or ""
    return {
        "produccion": CONFIG.get("production", False),
        "falta_token": True,
        "faltantes": ["el token de facturación"],
        "condiciones_pago": [{"id": "contado", "nombre": "Contado"},
                             {"id": "cuenta_corriente", "nombre": "Cuenta corriente"}],
        "medios_pago": [{"id": k, "nombre": v} for k, v in
                        [("efectivo", "Efectivo"), ("transferencia", "Transferencia"),
                         ("mercado_pago", "Mercado Pago"), ("cheque", "Cheque"), ("otro", "Otro")]],
        "version": "1.0.0", "modo": "escritorio", "usuario": "", "proveedor": "", "contacto_soporte": "",
        "producto": "Tarvana", "icono": "", "comercio": comercio, "configurado": False, "alerta": None,
        "bloqueo": None, "aviso_proveedor": "",
    }


@app.get("/api/stock")
def ver_stock():
    firma()
    con = sqlite3.connect(os.path.join(DATOS, "inventario.db"))
    try:
        filas = con.execute("SELECT sku, nombre, categoria, cantidad_stock, precio, unidad FROM productos").fetchall()
    finally:
        con.close()
    return [{"sku": s, "nombre": n, "categoria": c, "cantidad_stock": q, "precio": p, "unidad": u or "un"}
            for s, n, c, q, p, u in filas]
