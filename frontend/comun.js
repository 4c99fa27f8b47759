// Helpers shared by the frame and every screen: talking to the service, money and quantity
// texts, accent-folded search, and the frame's hooks (notices, config refresh).
import { h } from 'preact';
import htm from 'htm';
import { useEffect, useRef, useState } from 'preact/hooks';

export const html = htm.bind(h);

// ---- the service ----

// A refusal or a failure to get an answer. `estado` 0 means no answer at all.
export class ErrorApi extends Error {
  constructor(estado, detalle) {
    super(typeof detalle === 'string' ? detalle : (detalle && detalle.motivo) || 'Error');
    this.estado = estado;
    this.detalle = detalle;
  }
  get estructurado() {
    return !!(this.detalle && typeof this.detalle === 'object' && !Array.isArray(this.detalle) && 'titulo' in this.detalle);
  }
  // A 422 answer: {campo: mensaje} from its list.
  get campos() {
    if (this.estado !== 422 || !Array.isArray(this.detalle)) return {};
    const r = {};
    for (const e of this.detalle) {
      const loc = Array.isArray(e.loc) ? e.loc : [];
      r[loc[loc.length - 1] || ''] = e.msg || 'Dato inválido.';
    }
    return r;
  }
}

const SIN_RESPUESTA = 'No hubo respuesta del programa. Revisá que siga abierto y probá de nuevo.';

// Same-origin JSON request. Resolves with the parsed answer (or the Response for files when
// `crudo`); rejects with ErrorApi. A successful change refreshes the frame's status.
export async function api(metodo, ruta, cuerpo, { crudo = false, senal, cabeceras = {} } = {}) {
  const opciones = { method: metodo, credentials: 'same-origin', headers: { Accept: 'application/json', ...cabeceras }, signal: senal };
  if (cuerpo !== undefined) {
    opciones.headers['Content-Type'] = 'application/json';
    opciones.body = JSON.stringify(cuerpo);
  }
  let r;
  try {
    r = await fetch(ruta, opciones);
  } catch (e) {
    throw new ErrorApi(0, SIN_RESPUESTA);
  }
  if (!r.ok) {
    let detalle = 'Ocurrió un error (' + r.status + ').';
    try {
      const j = await r.json();
      if (j && 'detail' in j) detalle = j.detail;
    } catch (e) { /* not JSON: keep the generic text */ }
    throw new ErrorApi(r.status, detalle);
  }
  if (metodo !== 'GET' && !/\/simular$/.test(ruta)) marco.cambio();
  if (crudo) return r;
  try {
    return await r.json();
  } catch (e) {
    throw new ErrorApi(0, SIN_RESPUESTA);
  }
}

// ---- money and numbers ----

// Rounds to cents as the service does: the exact binary value to the nearest hundredth, ties
// to even. toFixed(20) shows the exact expansion of any amount a shop handles.
export function redondear2(x) {
  if (!Number.isFinite(x)) return 0;
  const neg = x < 0;
  const s = Math.abs(x).toFixed(20);
  const [ent, frac] = s.split('.');
  let centavos = BigInt(ent) * 100n + BigInt(frac.slice(0, 2));
  const resto = frac.slice(2);
  const mitad = '5'.padEnd(resto.length, '0');
  if (resto > mitad || (resto === mitad && centavos % 2n === 1n)) centavos += 1n;
  const v = Number(centavos) / 100;
  return neg ? -v : v;
}

export const centavos = (x) => Math.round(redondear2(x) * 100);

function miles(entero) {
  return entero.replace(/\B(?=(\d{3})+(?!\d))/g, '.');
}

// "$ 11.250,50" with a plain space, as the service writes it.
export function plata(x) {
  const v = redondear2(Number(x) || 0);
  const [ent, frac] = Math.abs(v).toFixed(2).split('.');
  return '$ ' + (v < 0 ? '-' : '') + miles(ent) + ',' + frac;
}

// A number with a decimal comma and no trailing zeros: 2,5 · 1.500 · 0,25.
export function cifra(x, decimales = 3) {
  const v = Number(x) || 0;
  let [ent, frac = ''] = Math.abs(v).toFixed(decimales).split('.');
  frac = frac.replace(/0+$/, '');
  return (v < 0 ? '-' : '') + miles(ent) + (frac ? ',' + frac : '');
}

// Quantity as a person reads it: units, or grams / kilos for products sold by weight.
export function cantidadTexto(cantidad, unidad) {
  if (unidad === 'g') return cantidad >= 1000 ? cifra(cantidad / 1000) + ' kg' : cifra(cantidad) + ' g';
  return cifra(cantidad);
}

// Reads "1,5", "1.5", "1.500,25"; NaN when it is not a number. Without a comma, dots are
// thousands when there are several or three digits follow one ("1.200" is twelve hundred, as
// a person here writes it; "0.250" and "1.5" stay decimals).
export function leerNumero(texto) {
  let t = String(texto ?? '').trim().replace(/\s/g, '');
  if (!t) return NaN;
  if (t.includes(',')) {
    if (!/^-?[\d.]*,\d+$/.test(t)) return NaN;
    t = t.replace(/\./g, '').replace(',', '.');
  } else if (/^-?\d{1,3}(\.\d{3})+$/.test(t) && !/^-?0\./.test(t)) {
    t = t.replace(/\./g, '');
  }
  if (!/^-?\d*\.?\d+$/.test(t)) return NaN;
  return Number(t);
}

// Grams from "250", "250 g", "0,25 kg", "1,5k".
export function leerGramos(texto) {
  const m = String(texto ?? '').trim().toLowerCase().match(/^([\d.,]+)\s*(kg|k|kilos?|g|gr|gramos?)?$/);
  if (!m) return NaN;
  const n = leerNumero(m[1]);
  if (!Number.isFinite(n)) return NaN;
  return m[2] && m[2].startsWith('k') ? Math.round(n * 1000 * 1000) / 1000 : n;
}

// ---- text ----

export const plegar = (s) => String(s ?? '').normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
export const colapsar = (s) => String(s ?? '').replace(/\s+/g, ' ').trim();
export const soloDigitos = (s) => String(s ?? '').replace(/\D/g, '');

export function formatearCuit(s) {
  const d = soloDigitos(s);
  return d.length === 11 ? d.slice(0, 2) + '-' + d.slice(2, 10) + '-' + d.slice(10) : d;
}

export function cuitValido(s) {
  const d = soloDigitos(s);
  if (d.length !== 11) return false;
  const pesos = [5, 4, 3, 2, 7, 6, 5, 4, 3, 2];
  const suma = pesos.reduce((a, p, i) => a + p * Number(d[i]), 0);
  const r = 11 - (suma % 11);
  const esperado = r === 11 ? 0 : r === 10 ? 9 : r;
  return Number(d[10]) === esperado;
}

export function fechaTexto(iso, conHora = false) {
  if (!iso) return '—';
  const m = String(iso).match(/^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/);
  if (!m) return String(iso);
  return m[3] + '/' + m[2] + '/' + m[1] + (conHora && m[4] ? ' ' + m[4] + ':' + m[5] : '');
}

// ---- dialogs ----

// A modal <dialog> that opens when mounted. `bloqueante` ignores Escape.
export function Dialogo({ titulo, etiqueta, bloqueante = false, alCerrar, clase = '', rol = 'dialog', children }) {
  const ref = useRef();
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    return () => { if (d && d.open) d.close(); };
  }, []);
  const cancelar = (e) => { e.preventDefault(); if (!bloqueante && alCerrar) alCerrar(); };
  return html`<dialog ref=${ref} class=${'dialogo ' + clase} role=${rol} aria-labelledby=${etiqueta} onCancel=${cancelar}>
    <h2 id=${etiqueta}>${titulo}</h2>${children}</dialog>`;
}

// ---- the frame's hooks, filled in by app.js ----

export const marco = {
  config: null,
  cambio() {},             // a successful change: refresh /api/config
  rechazo(error) {},       // one notice for every structured refusal
  ir(ruta) { location.hash = '#/' + ruta; },
  aviso(texto) {},         // a short message at the bottom
};

export const enNube = () => marco.config && marco.config.modo === 'nube';

// ---- files and long waits ----

// Hands a text or bytes to the browser as a download (the phone and the cloud; the desktop
// window cancels downloads, so its screens save through the service instead).
export function descargar(nombre, contenido, tipo = 'text/plain;charset=utf-8') {
  const url = URL.createObjectURL(contenido instanceof Blob ? contenido : new Blob([contenido], { type: tipo }));
  descargarDesde(url, nombre);
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// The same for an address the service serves (a PDF route).
export function descargarDesde(url, nombre) {
  const a = document.createElement('a');
  a.href = url;
  a.download = nombre;
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// Base64 of a file's bytes, in slices so that a 4 MB file neither blows the argument limit
// nor holds the page for long.
export async function base64DeArchivo(archivo) {
  const bytes = new Uint8Array(await archivo.arrayBuffer());
  let binario = '';
  const TROZO = 0x8000;
  for (let i = 0; i < bytes.length; i += TROZO) {
    binario += String.fromCharCode.apply(null, bytes.subarray(i, i + TROZO));
    if (i && i % (TROZO * 32) === 0) await new Promise((ok) => setTimeout(ok));
  }
  return btoa(binario);
}

// Seconds since `activo` became true: the counter beside every long wait.
export function useSegundos(activo) {
  const [s, setS] = useState(0);
  useEffect(() => {
    if (!activo) { setS(0); return undefined; }
    const inicio = Date.now();
    const t = setInterval(() => setS(Math.floor((Date.now() - inicio) / 1000)), 1000);
    return () => clearInterval(t);
  }, [activo]);
  return s;
}

// Whether the browser has a network; only the cloud app depends on it.
export function useEnLinea() {
  const [enLinea, setEnLinea] = useState(() => navigator.onLine !== false);
  useEffect(() => {
    const si = () => setEnLinea(true), no = () => setEnLinea(false);
    addEventListener('online', si); addEventListener('offline', no);
    return () => { removeEventListener('online', si); removeEventListener('offline', no); };
  }, []);
  return enLinea;
}
