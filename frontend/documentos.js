// Buttons for a document's PDF: view inside the window, and on the desktop open it with the
// computer's viewer or save a copy (the service shows the native dialog); in the cloud,
// download or share instead, since those routes do not exist there.
import { useState } from 'preact/hooks';
import { html, api, marco, enNube, Dialogo, descargarDesde } from './comun.js';

// `pdf`: GET address of the PDF (without `ver`); `guardar`, `abrir`: POST addresses; `alUsar`,
// called once the PDF was seen, saved or opened.
export function BotonesPdf({ pdf, guardar, abrir, nombre = 'comprobante.pdf', etiqueta = 'PDF', alUsar }) {
  const [viendo, setViendo] = useState(false);
  const [estado, setEstado] = useState('');
  const sep = pdf.includes('?') ? '&' : '?';
  const ejecutar = async (ruta, exito) => {
    setEstado('');
    try {
      const r = await api('POST', ruta);
      setEstado(exito(r));
      if (alUsar) alUsar();
    } catch (e) {
      if (e.estructurado) marco.rechazo(e); else setEstado(e.message);
    }
  };
  const compartir = async () => {
    try {
      const r = await fetch(pdf, { credentials: 'same-origin' });
      if (!r.ok) throw new Error('No se pudo generar el PDF.');
      const archivo = new File([await r.blob()], nombre, { type: 'application/pdf' });
      if (navigator.canShare && navigator.canShare({ files: [archivo] })) await navigator.share({ files: [archivo], title: nombre });
      else descargarDesde(pdf, nombre);
    } catch (e) {
      if (e.name !== 'AbortError') setEstado(e.message);
    }
  };
  const cerrarVisor = () => { setViendo(false); if (alUsar) alUsar(); };
  const nube = enNube();
  return html`<span class="botones-pdf">
    <button type="button" onClick=${() => setViendo(true)}>Ver ${etiqueta}</button>
    ${!nube && abrir && html`<button type="button" onClick=${() => ejecutar(abrir, () => 'Abierto en el visor de PDF.')}>Abrir</button>`}
    ${!nube && guardar && html`<button type="button" onClick=${() => ejecutar(guardar, (r) => r.cancelado ? '' : 'Copia guardada en ' + r.archivo)}>Guardar copia</button>`}
    ${nube && html`<a class="boton" href=${pdf} download=${nombre}>Descargar</a>`}
    ${nube && html`<button type="button" onClick=${compartir}>Compartir</button>`}
    ${estado && html`<span class="estado-pdf" role="status">${estado}</span>`}
    ${viendo && html`<${Dialogo} titulo=${etiqueta} etiqueta="titulo-visor" alCerrar=${cerrarVisor} clase="visor">
      <iframe src=${pdf + sep + 'ver=true'} title=${etiqueta}></iframe>
      <div class="botones">
        ${!nube && abrir && html`<button type="button" onClick=${() => ejecutar(abrir, () => 'Abierto en el visor de PDF.')}>Abrir con el visor</button>`}
        ${!nube && guardar && html`<button type="button" onClick=${() => ejecutar(guardar, (r) => r.cancelado ? '' : 'Copia guardada en ' + r.archivo)}>Guardar copia</button>`}
        ${nube && html`<a class="boton" href=${pdf} download=${nombre}>Descargar</a>`}
        <button type="button" onClick=${cerrarVisor}>Cerrar</button>
      </div></${Dialogo}>`}
  </span>`;
}
