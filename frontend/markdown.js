// The legal texts' Markdown, read into nodes: never HTML, so nothing in a text can run.
import { html } from './comun.js';

function enLinea(texto) {
  return texto.split(/(\*\*[^*]+\*\*|`[^`]+`)/g).filter(Boolean).map((t) =>
    t.startsWith('**') ? html`<strong>${t.slice(2, -2)}</strong>` : t.startsWith('`') ? html`<code>${t.slice(1, -1)}</code>` : t);
}

export function Markdown({ texto }) {
  const bloques = [];
  let parrafo = [], lista = [], tabla = [];
  const cerrar = () => {
    if (parrafo.length) bloques.push(html`<p>${enLinea(parrafo.join(' '))}</p>`);
    if (lista.length) bloques.push(html`<ul>${lista.map((l) => html`<li>${enLinea(l)}</li>`)}</ul>`);
    if (tabla.length) bloques.push(html`<table class="tabla-legal"><tbody>${tabla.map((f) => html`<tr>${f.map((c) => html`<td>${enLinea(c)}</td>`)}</tr>`)}</tbody></table>`);
    parrafo = []; lista = []; tabla = [];
  };
  for (const linea of String(texto || '').split('\n')) {
    const t = linea.trim();
    const titulo = t.match(/^(#{1,6})\s+(.*)$/);
    if (!t) { cerrar(); continue; }
    if (titulo) {
      cerrar();
      const nivel = Math.min(titulo[1].length + 3, 6);
      bloques.push(h_(nivel, enLinea(titulo[2])));
    } else if (/^\|[\s|:-]+\|$/.test(t)) {
      continue;
    } else if (t.startsWith('|')) {
      if (parrafo.length || lista.length) cerrar();
      tabla.push(t.replace(/^\||\|$/g, '').split('|').map((c) => c.trim()));
    } else if (/^[-*]\s+/.test(t)) {
      if (parrafo.length || tabla.length) cerrar();
      lista.push(t.replace(/^[-*]\s+/, ''));
    } else {
      if (lista.length || tabla.length) cerrar();
      parrafo.push(t);
    }
  }
  cerrar();
  return html`<div class="markdown">${bloques}</div>`;
}

const h_ = (nivel, hijos) => {
  const Etiqueta = 'h' + nivel;
  return html`<${Etiqueta}>${hijos}</${Etiqueta}>`;
};

