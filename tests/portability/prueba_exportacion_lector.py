"""Reads an export package the way another program would and prints what it found as JSON.

Usage: prueba_exportacion_lector.py PAQUETE [--completo] [TEXTO_PROHIBIDO ...]
Without --completo only the entry list, the ZIP64 marker and the CRC check are reported (for
very large packages).
"""
import csv
import datetime
import io
import json
import sys
import zipfile

import openpyxl


def valor(v):
    if isinstance(v, datetime.datetime):
        return {"fecha": v.isoformat()}
    return v


def color(c):
    return c.rgb if c is not None and isinstance(c.rgb, str) else None


def hoja(ws):
    a1 = ws["A1"]
    return {
        "nombre": ws.title,
        "filas": ws.max_row,
        "congelado": ws.freeze_panes,
        "filtro": ws.auto_filter.ref,
        "pestana": color(ws.sheet_properties.tabColor),
        "anchos": {k: d.width for k, d in ws.column_dimensions.items()},
        "encabezado": {
            "negrita": bool(a1.font.b),
            "letra": color(a1.font.color),
            "relleno": color(a1.fill.fgColor),
            "patron": a1.fill.fill_type,
        },
        "celdas": [[{"v": valor(c.value), "t": c.data_type, "f": c.number_format} for c in fila]
                   for fila in ws.iter_rows()],
    }


def buscar(nombre, datos, prohibidos, hallados):
    for p in prohibidos:
        if p in datos:
            hallados.append(nombre + ": " + p.decode("utf-8", "replace"))
    if nombre.endswith(".xlsx"):
        interno = zipfile.ZipFile(io.BytesIO(datos))
        for i in interno.infolist():
            buscar(nombre + "!" + i.filename, interno.read(i), prohibidos, hallados)


def main():
    ruta = sys.argv[1]
    completo = "--completo" in sys.argv[2:]
    prohibidos = [a.encode("utf-8") for a in sys.argv[2:] if not a.startswith("--")]
    with open(ruta, "rb") as f:
        crudo = f.read()
    z = zipfile.ZipFile(ruta)
    infos = z.infolist()
    r = {
        # End-of-central-directory record of ZIP64.
        "zip64": b"PK\x06\x06" in crudo[-200:],
        "entradas": [i.filename for i in infos],
        "crc_malo": z.testzip(),
    }
    if completo:
        r["metodos"] = {i.filename: i.compress_type for i in infos}
        r["no_pdf"] = [i.filename for i in infos
                       if i.filename.startswith("Comprobantes/") and not z.read(i).startswith(b"%PDF")]
        r["csv"], r["csv_crudo"] = {}, {}
        for i in infos:
            if i.filename.startswith("CSV/"):
                texto = z.read(i).decode("utf-8")
                r["csv_crudo"][i.filename] = texto
                sin_bom = texto[1:] if texto.startswith("\ufeff") else texto
                r["csv"][i.filename] = list(csv.reader(io.StringIO(sin_bom, newline=""), delimiter=";"))
        r["leeme"] = z.read("LEEME.txt").decode("utf-8")
        r["resumen"] = json.loads(z.read("resumen.json"))
        libro = openpyxl.load_workbook(io.BytesIO(z.read("Planillas/Datos del comercio.xlsx")))
        r["hojas"] = [hoja(ws) for ws in libro.worksheets]
    hallados = []
    if prohibidos:
        for i in infos:
            buscar(i.filename, z.read(i), prohibidos, hallados)
    r["prohibidos"] = hallados
    json.dump(r, sys.stdout, ensure_ascii=False, default=str)


main()
