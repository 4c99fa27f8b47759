// The running and the available version with its notes, the download with its progress, and
// the restart that installs it. The download runs in the service; this screen only asks how far
// it got, once a second, and never waits on it.
import { useEffect, useState } from 'preact/hooks';
import { html, api, enNube } from './comun.js';

const CADA = 1000;

export default function Actualizaciones({ config }) {
  const [estado, setEstado] = useState(null);
  const [error, setError] = useState('');
  const [aplicando, setAplicando] = useState(false);
  const cargar = () => api('GET', '/api/actualizacion').then((e) => { setEstado(e); setError(''); }).catch((e) => setError(e.message));
  useEffect(() => { if (!enNube()) cargar(); }, []);
  const bajando = estado && estado.descarga && estado.descarga.estado === 'bajando';
  useEffect(() => {
    if (!bajando) return undefined;
    const t = setInterval(cargar, CADA);
    return () => clearInterval(t);
  }, [bajando]);
  const descargar = async () => {
    setError('');
    try {
      const d = await api('POST', '/api/actualizacion/descargar');
      setEstado({ ...estado, descarga: d });
    } catch (e) { setError(e.message); }
  };
  const aplicar = async () => {
    setError(''); setAplicando(true);
    try { await api('POST', '/api/actualizacion/aplicar'); } catch (e) { setError(e.message); setAplicando(false); }
  };
  if (enNube()) return html`<section aria-labelledby="titulo-act"><h1 id="titulo-act">Actualizaciones</h1>
    <p>La versión en la nube se actualiza sola. Estás usando la ${config && config.version}.</p></section>`;
  const disp = estado && estado.disponible;
  const d = (estado && estado.descarga) || { estado: 'nada' };
  return html`<section aria-labelledby="titulo-act">
    <h1 id="titulo-act">Actualizaciones</h1>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${estado && html`<p>Versión instalada: <strong class="version-actual">${estado.actual}</strong>.</p>
      ${!disp ? html`<p role="status">Tenés la última versión.</p>` : html`<section class="tarjeta" aria-labelledby="titulo-nueva">
        <h2 id="titulo-nueva">Versión ${disp.version} disponible</h2>
        ${disp.fecha && html`<p class="tenue">Publicada el ${disp.fecha}.</p>`}
        <div class="novedades">${String(disp.novedades || '').split('\n').filter((l) => l.trim()).map((l, i) => html`<p key=${i}>${l}</p>`)}</div>
        ${d.estado === 'bajando' && html`<div role="status" class="espera">
          <progress aria-label="Descarga" max="1" value=${d.progreso === null || d.progreso === undefined ? undefined : d.progreso}></progress>
          Bajando${d.progreso !== null && d.progreso !== undefined ? ' ' + Math.round(d.progreso * 100) + ' %' : '…'}</div>`}
        ${(d.estado === 'error' || (d.estado === 'nada' && d.mensaje)) && html`<p class="error" role="alert">${d.mensaje}</p>`}
        ${d.estado === 'lista' && html`<p role="status" class="guardado">Lista para instalar la versión ${d.version}.</p>`}
        <div class="botones">
          ${d.estado !== 'lista' && html`<button class="primario" onClick=${descargar} disabled=${bajando}>${d.estado === 'error' ? 'Probar de nuevo' : 'Descargar'}</button>`}
          ${d.estado === 'lista' && html`<button class="primario" onClick=${aplicar} disabled=${aplicando}>Reiniciar para instalar</button>`}
        </div>
        ${d.estado === 'lista' && html`<p class="tenue">El programa se cierra, se instala la versión nueva y vuelve a abrir. Si no reiniciás ahora, se instala al cerrarlo.</p>`}
      </section>`}`}
  </section>`;
}
