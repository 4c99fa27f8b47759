// The terms and the privacy policy, readable at any time, with the record of their acceptance.
import { useEffect, useState } from 'preact/hooks';
import { html, api, fechaTexto } from './comun.js';
import { Markdown } from './markdown.js';

export default function Legal() {
  const [legal, setLegal] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => { api('GET', '/api/legal').then(setLegal).catch((e) => setError(e.message)); }, []);
  return html`<section aria-labelledby="titulo-legal-pantalla" class="legal-pantalla">
    <h1 id="titulo-legal-pantalla">Términos y privacidad</h1>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${legal && html`
      <p class="tenue">Versión ${legal.version}, vigente desde ${legal.vigencia}.
        ${legal.borrador && legal.borrador.length ? ' Los textos todavía son un borrador: no hace falta aceptarlos.' : ''}</p>
      ${legal.historial && legal.historial.length > 0 && html`<p class="tenue">Aceptados: ${legal.historial.map((h) =>
        'versión ' + h.version + ' el ' + fechaTexto(h.fecha || h.aceptado || '', true)).join('; ')}.</p>`}
      <nav aria-label="Documentos" class="en-linea">${(legal.documentos || []).map((d) => html`<a key=${d.clave} class="boton" href=${'#/legal/' + d.clave}
        onClick=${(e) => { e.preventDefault(); const s = document.getElementById('legal-' + d.clave); if (s) s.scrollIntoView(); }}>${d.titulo}</a>`)}</nav>
      ${(legal.documentos || []).map((d) => html`<section key=${d.clave} id=${'legal-' + d.clave} class="tarjeta" aria-labelledby=${'doc-p-' + d.clave}>
        <h2 id=${'doc-p-' + d.clave}>${d.titulo}</h2><${Markdown} texto=${d.texto} /></section>`)}`}
  </section>`;
}
