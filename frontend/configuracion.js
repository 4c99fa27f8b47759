// Where a refusal or a blocking bar sends the person: the readiness of each step, with the step
// in question marked, and the check against ARCA itself.
import { useEffect, useState } from 'preact/hooks';
import { html, api, fechaTexto } from './comun.js';

const ESTADOS = { ok: 'Listo', aviso: 'Atención', pendiente: 'Pendiente', error: 'Error', omitido: 'Sin comprobar' };

function Pasos({ pasos, marcado }) {
  return html`<ol class="pasos">${pasos.map((p) => html`<li key=${p.id} id=${'paso-' + p.id}
      class=${'tarjeta paso paso-' + p.estado + (p.id === marcado ? ' marcado' : '')} aria-current=${p.id === marcado ? 'step' : undefined}>
    <h3>${p.titulo} <span class="etiqueta-estado">${ESTADOS[p.estado] || p.estado}</span></h3>
    ${p.detalle && html`<p>${p.detalle}</p>`}
    ${p.accion && html`<p class="tenue">${p.accion}</p>`}</li>`)}</ol>`;
}

export default function Configuracion({ ruta }) {
  const marcado = ruta.consulta.get('paso') || '';
  const [datos, setDatos] = useState(null);
  const [verificacion, setVerificacion] = useState(null);
  const [verificando, setVerificando] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    api('GET', '/api/configuracion').then(setDatos).catch((e) => setError(e.message));
  }, []);
  useEffect(() => {
    const e = marcado && document.getElementById('paso-' + marcado);
    if (e) e.scrollIntoView({ block: 'center' });
  }, [datos, marcado]);
  const verificar = async () => {
    setVerificando(true);
    setError('');
    try {
      setVerificacion(await api('POST', '/api/configuracion/verificar'));
    } catch (e) {
      setError(e.message);
    } finally {
      setVerificando(false);
    }
  };
  const diag = verificacion || (datos && datos.diagnostico);
  const d = datos && datos.datos;
  return html`<section aria-labelledby="titulo-config">
    <h1 id="titulo-config">Configuración</h1>
    ${d && html`<p>${d.razon_social || 'Sin razón social'} · CUIT ${d.cuit || '—'} · punto de venta ${d.punto_de_venta}</p>`}
    <div class="botones"><button class="primario" onClick=${verificar} disabled=${verificando}>${verificando ? 'Verificando con ARCA…' : 'Verificar con ARCA'}</button></div>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${diag && html`<p role="status">${diag.listo_para_facturar ? 'Todo listo para facturar.' : diag.configurado ? 'Configurado.' : 'Falta completar la configuración.'}
      ${diag.verificado && verificacion ? ' Verificado el ' + fechaTexto(diag.verificado, true) + '.' : ''}</p>
      <${Pasos} pasos=${diag.pasos || []} marcado=${marcado} />`}
  </section>`;
}
