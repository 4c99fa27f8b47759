// Ticket for 80 mm and 58 mm thermal printers, built from the printed-voucher record with DOM
// nodes (names and addresses may hold markup). Printed from a hidden frame so the screen stays.
import { plata, cifra, formatearCuit } from './comun.js';

export const ANCHOS = { 80: { papel: '80mm', texto: '72mm', letra: '11.5px' }, 58: { papel: '58mm', texto: '48mm', letra: '10px' } };

// The page is as long as the ticket ("80mm auto" is not a valid page size): one page, no
// blank paper after the footer, no break in the middle on a roll.
function estilo(ancho, alto) {
  const a = ANCHOS[ancho] || ANCHOS[80];
  return `@page { size: ${a.papel} ${alto}mm; margin: 0; }
html, body { margin: 0; padding: 0; background: #fff; color: #000; }
body { width: ${a.texto}; padding: 2mm ${ancho == 58 ? '1mm' : '2mm'}; font: ${a.letra}/1.25 "DejaVu Sans Mono", monospace; }
p { margin: 0; overflow-wrap: anywhere; word-break: break-word; }
.c { text-align: center; } .b { font-weight: bold; } .g { font-size: 1.25em; }
hr { border: 0; border-top: 1px dashed #000; margin: 1.5mm 0; }
.f { display: flex; justify-content: space-between; gap: 2mm; }
.f > span:first-child { min-width: 0; overflow-wrap: anywhere; }
.f > span:last-child { white-space: nowrap; }
img.qr { display: block; margin: 2mm auto 0; width: ${ancho == 58 ? '30mm' : '35mm'}; height: ${ancho == 58 ? '30mm' : '35mm'}; image-rendering: pixelated; }
img.logo { display: block; margin: 0 auto 1mm; height: 15mm; width: auto; max-width: 60%; object-fit: contain; }`;
}

const titulo = (t) => String(t || '').toLowerCase().replace(/(^|\s)\S/g, (x) => x.toUpperCase()).replace(/\bDe\b/g, 'de');
const fechaVto = (v) => { const s = String(v || ''); return /^\d{8}$/.test(s) ? s.slice(6) + '/' + s.slice(4, 6) + '/' + s.slice(0, 4) : s || '—'; };
const esImagen = (u) => typeof u === 'string' && /^data:image\/png;base64,[A-Za-z0-9+/=]+$/.test(u);

// Fills `doc` (a whole document) with the ticket of `c`.
export function armarTicket(doc, c, ancho = 80) {
  const head = doc.head, body = doc.body;
  head.textContent = '';
  body.textContent = '';
  const meta = doc.createElement('meta');
  meta.setAttribute('charset', 'utf-8');
  head.appendChild(meta);
  const st = doc.createElement('style');
  st.textContent = estilo(ancho, 297);
  head.appendChild(st);
  const t = doc.createElement('title');
  t.textContent = titulo(c.tipo_nombre) + ' ' + (c.numero || '');
  head.appendChild(t);

  const p = (texto, clase = '') => {
    const e = doc.createElement('p');
    if (clase) e.className = clase;
    e.textContent = texto;
    body.appendChild(e);
    return e;
  };
  const fila = (izq, der, clase = '') => {
    const e = doc.createElement('p');
    e.className = 'f ' + clase;
    const a = doc.createElement('span'), b = doc.createElement('span');
    a.textContent = izq;
    b.textContent = der;
    e.append(a, b);
    body.appendChild(e);
  };
  const linea = () => body.appendChild(doc.createElement('hr'));
  const img = (src, clase, alt) => {
    if (!esImagen(src)) return;
    const i = doc.createElement('img');
    i.className = clase;
    i.src = src;
    i.alt = alt;
    body.appendChild(i);
  };

  const em = c.emisor || {}, re = c.receptor || {}, pers = c.personalizacion || {};
  img(pers.logo, 'logo', 'Logo');
  if (em.nombre_fantasia) p(em.nombre_fantasia, 'c b g');
  p(em.razon_social || '', 'c b');
  p(em.domicilio || '', 'c');
  p('CUIT ' + formatearCuit(em.cuit), 'c');
  p(em.condicion_iva || '', 'c');
  p('Ingresos Brutos: ' + (em.ingresos_brutos || '—'), 'c');
  p('Inicio de actividades: ' + (em.inicio_actividades || '—'), 'c');
  linea();
  p((c.tipo_nombre || 'COMPROBANTE') + ' (' + (c.letra || 'C') + ')', 'c b g');
  p('Cód. ' + (c.codigo_tipo || '011') + ' · N° ' + (c.numero || '—'), 'c');
  p('Fecha: ' + (c.fecha_emision || '—'), 'c');
  linea();
  p('Cliente: ' + (re.nombre || 'Consumidor Final'));
  if (re.documento && re.documento !== '—') p(re.documento);
  p('IVA: ' + (re.condicion_iva || 'Consumidor Final'));
  if (re.domicilio) p('Domicilio: ' + re.domicilio);
  for (const l of c.lineas_cliente || []) p(l);
  p('Condición de venta: ' + (c.condicion_pago || 'Contado'));
  linea();
  for (const it of c.items || []) {
    p(it.nombre || '', 'b');
    const cant = it.unidad === 'g' ? cifra(it.cantidad) + ' g x ' + plata(it.precio_unitario) + ' c/100 g' : cifra(it.cantidad) + ' x ' + plata(it.precio_unitario);
    fila(cant, plata(it.subtotal));
  }
  linea();
  fila('Subtotal', plata(c.subtotal));
  for (const b of c.bonificaciones || []) fila('Bonif. ' + b.motivo + (b.detalle ? ' ' + b.detalle : ''), '-' + plata(b.importe));
  fila('TOTAL', plata(c.total), 'b g');
  linea();
  p('CAE: ' + (c.cae || '—'));
  p('Vto. CAE: ' + fechaVto(c.vencimiento_cae));
  img(c.qr, 'qr', 'Código QR de ARCA');
  if (pers.leyenda) p(pers.leyenda, 'c');
  if (c.firma) p(c.firma, 'c');
  // Image sizes are fixed in the style, so the height is known before they decode.
  const px = body.scrollHeight;
  if (px > 0) st.textContent = estilo(ancho, Math.ceil((px * 25.4) / 96) + 4);
}

// Prints the ticket from a hidden frame that is removed afterwards.
export function imprimirTicket(c, ancho = 80) {
  const f = document.createElement('iframe');
  f.className = 'marco-impresion';
  f.setAttribute('aria-hidden', 'true');
  f.tabIndex = -1;
  document.body.appendChild(f);
  const doc = f.contentDocument;
  armarTicket(doc, c, ancho);
  const w = f.contentWindow;
  const quitar = () => setTimeout(() => f.remove(), 1000);
  w.addEventListener('afterprint', quitar);
  // Images (QR, logo) are data addresses: give them a frame to decode before printing.
  setTimeout(() => { try { w.focus(); w.print(); } finally { quitar(); } }, 100);
}
