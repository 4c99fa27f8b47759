// The business's data as a whole: the full export package with its progress, the daily backups
// this computer keeps, and the log of personal-data requests. The export is built inside its
// request, so this screen asks the service how far it got while that request is open.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, api, marco, cifra, useSegundos } from './comun.js';
import { fechaHoraTexto, RegistroDePedidos } from './datos_personales.js';

const CADA = 400;

// What the service is doing, as a sentence and a fraction (null: no measure yet).
function etapa(p) {
  if (!p || !p.en_curso) return { texto: 'Preparando…', fraccion: null };
  if (p.fase === 'comprobantes') {
    return { texto: p.total ? 'Comprobantes en PDF: ' + p.hechos + ' de ' + p.total : 'Leyendo los datos…', fraccion: p.total ? p.hechos / p.total : null };
  }
  if (p.fase === 'empaquetando') return { texto: 'Armando el archivo ZIP: ' + Math.floor(p.hechos / 10) + ' %', fraccion: p.total ? p.hechos / p.total : null };
  if (p.fase === 'guardando') return { texto: 'Elegí dónde guardar el paquete…', fraccion: 1 };
  return { texto: 'Leyendo los datos…', fraccion: null };
}

function tamanioTexto(bytes) {
  if (bytes >= 1024 * 1024) return cifra(bytes / (1024 * 1024), 1) + ' MB';
  if (bytes >= 1024) return cifra(bytes / 1024, 0) + ' KB';
  return bytes + ' bytes';
}

function Resultado({ r }) {
  if (r.cancelado) return html`<p role="status">No se guardó el paquete: cerraste la ventana sin elegir dónde. Podés exportar de nuevo cuando quieras.</p>`;
  const res = r.resumen || {};
  const tablas = Object.entries(res.tablas || {});
  return html`<div class="tarjeta listo resultado-exportacion">
    <p role="status" class="guardado">Paquete guardado en ${r.archivo}</p>
    <p>${cifra(res.comprobantes || 0)} comprobantes en PDF${res.fecha ? ' · datos al ' + res.fecha : ''}.</p>
    ${tablas.length > 0 && html`<table class="tabla-tarjetas"><caption class="solo-lector">Filas exportadas por planilla</caption>
      <thead><tr><th scope="col">Planilla</th><th scope="col" class="num">Filas</th></tr></thead>
      <tbody>${tablas.map(([hoja, n]) => html`<tr key=${hoja}><td data-titulo="Planilla">${hoja}</td><td data-titulo="Filas" class="num">${cifra(n)}</td></tr>`)}</tbody></table>`}
    ${(res.faltantes || []).length > 0 && html`<div class="advertencia"><p>No se pudieron incluir estos comprobantes (están anotados en el LEEME del paquete):</p>
      <ul>${res.faltantes.map((f) => html`<li key=${f}>${f}</li>`)}</ul></div>`}
    ${(res.avisos || []).length > 0 && html`<div class="advertencia"><ul>${res.avisos.map((a) => html`<li key=${a}>${a}</li>`)}</ul></div>`}
  </div>`;
}

function Exportar() {
  const [progreso, setProgreso] = useState(null);
  const [exportando, setExportando] = useState(false);
  const [ajena, setAjena] = useState(false);  // one started elsewhere (another window, a double click)
  const [resultado, setResultado] = useState(null);
  const [error, setError] = useState('');
  const segundos = useSegundos(exportando || ajena);
  const vivo = useRef(true);
  useEffect(() => () => { vivo.current = false; }, []);

  const consultar = () => api('GET', '/api/exportacion/progreso').then((p) => { if (vivo.current) setProgreso(p); return p; }).catch(() => null);
  useEffect(() => { consultar().then((p) => { if (p && p.en_curso) setAjena(true); }); }, []);
  useEffect(() => {
    if (!exportando && !ajena) return undefined;
    const t = setInterval(async () => {
      const p = await consultar();
      if (ajena && p && !p.en_curso) setAjena(false);
    }, CADA);
    return () => clearInterval(t);
  }, [exportando, ajena]);

  const exportar = async () => {
    setError(''); setResultado(null); setProgreso(null); setExportando(true);
    try {
      const r = await api('POST', '/api/exportacion');
      if (vivo.current) setResultado(r);
    } catch (e) {
      if (!vivo.current) return;
      if (e.estructurado) marco.rechazo(e);
      else setError(e.estado === 404 ? 'La exportación todavía no está disponible acá.' : e.message);
    } finally {
      if (vivo.current) setExportando(false);
    }
  };
  const e = etapa(progreso);
  return html`<section class="tarjeta" aria-labelledby="titulo-exportar">
    <h2 id="titulo-exportar">Exportar todos los datos</h2>
    <p>Un solo archivo ZIP con todo lo del comercio: una planilla de Excel con una hoja por tema, un CSV por tabla para llevarlos a otro programa, el diccionario de datos que explica cada columna y los PDF de todas las facturas, notas de crédito, recibos y resúmenes de cuenta.</p>
    ${(exportando || ajena) && html`<div role="status" class="espera progreso-exportacion">
      <progress aria-label="Avance de la exportación" max="1" value=${e.fraccion === null ? undefined : e.fraccion}></progress>
      ${ajena && !exportando ? 'Ya se está armando un paquete. ' : ''}${e.texto}${segundos > 1 ? ' · ' + segundos + ' s' : ''}</div>`}
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${resultado && html`<${Resultado} r=${resultado} />`}
    <div class="botones"><button class="primario" onClick=${exportar} disabled=${exportando || ajena}>Exportar todos mis datos</button></div>
    ${(exportando || ajena) && html`<p class="tenue">Podés seguir usando el programa mientras se arma.</p>`}
  </section>`;
}

function Respaldos() {
  const [datos, setDatos] = useState(null);
  const [error, setError] = useState('');
  const [estado, setEstado] = useState('');
  useEffect(() => {
    api('GET', '/api/respaldos').then(setDatos).catch((e) => setError(e.estado === 404 ? '' : e.message));
  }, []);
  const abrir = async () => {
    setEstado('');
    try { const r = await api('POST', '/api/respaldos/abrir-carpeta'); setEstado('Carpeta abierta: ' + r.carpeta); } catch (e) { setEstado(e.message); }
  };
  if (!datos && !error) return null;
  const lista = (datos && datos.respaldos) || [];
  return html`<section class="tarjeta" aria-labelledby="titulo-respaldos">
    <h2 id="titulo-respaldos">Respaldos diarios en esta computadora</h2>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${datos && html`<p>Cada día que abrís el programa se guarda una copia de la base de datos, la configuración y los certificados de ARCA en la carpeta <strong class="ruta-carpeta">${datos.carpeta}</strong>. Se conservan los últimos ${datos.conservados} respaldos automáticos.</p>
      <p class="advertencia">El programa no restaura estos respaldos: para volver a uno hay que copiarlo a mano, con el programa cerrado. Si lo necesitás, pedí ayuda a soporte.</p>
      ${lista.length === 0 ? html`<p class="vacio">Todavía no hay respaldos en la carpeta.</p>`
        : html`<table class="tabla-tarjetas lista-respaldos"><caption class="solo-lector">Respaldos guardados, del más nuevo al más viejo</caption>
          <thead><tr><th scope="col">Fecha</th><th scope="col">Archivo</th><th scope="col" class="num">Tamaño</th></tr></thead>
          <tbody>${lista.map((a) => html`<tr key=${a.nombre}><td data-titulo="Fecha">${fechaHoraTexto(a.fecha)}</td>
            <td data-titulo="Archivo">${a.nombre}${a.automatico ? '' : html` <span class="tenue">(no automático)</span>`}</td>
            <td data-titulo="Tamaño" class="num">${tamanioTexto(a.tamanio)}</td></tr>`)}</tbody></table>`}
      <div class="botones"><button onClick=${abrir}>Abrir la carpeta de respaldos</button></div>
      <p role="status" class="tenue">${estado}</p>`}
  </section>`;
}

export default function Respaldo() {
  return html`<section aria-labelledby="titulo-respaldo">
    <h1 id="titulo-respaldo">Respaldo y datos</h1>
    <${Exportar} />
    <${Respaldos} />
    <section class="tarjeta" aria-labelledby="titulo-registro-pedidos">
      <h2 id="titulo-registro-pedidos">Pedidos de datos personales</h2>
      <p class="tenue">Lo que pidió cada cliente sobre sus datos (ver el informe o borrarlos) y qué se hizo: es la constancia de que se respondió.</p>
      <${RegistroDePedidos} />
    </section>
  </section>`;
}
