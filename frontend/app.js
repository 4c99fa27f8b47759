// The frame around every screen (status bars, notices, legal window, header and menu) and the
// router, which loads each screen's module on demand.
import { render } from 'preact';
import { useEffect, useState, useCallback, useRef } from 'preact/hooks';
import { html, api, marco, ErrorApi, Dialogo, useEnLinea } from './comun.js';
import { Markdown } from './markdown.js';
import { aplicarMarca, iconoSeguro } from './tema.js';

const PANTALLAS = [
  { id: 'vender', titulo: 'Vender', modulo: './vender.js' },
  { id: 'ventas', titulo: 'Ventas', modulo: './ventas.js' },
  { id: 'productos', titulo: 'Productos', modulo: './productos.js' },
  { id: 'clientes', titulo: 'Clientes', modulo: './clientes.js' },
  { id: 'cuentas', titulo: 'Cuentas corrientes', modulo: './cuentas.js' },
  { id: 'configuracion', titulo: 'Datos del comercio', modulo: './configuracion.js', menu: true },
  { id: 'arca', titulo: 'Conexión con ARCA', modulo: './arca.js', menu: true },
  { id: 'importar', titulo: 'Importar planillas', modulo: './importar.js', menu: true },
  { id: 'respaldo', titulo: 'Respaldo y datos', modulo: './respaldo.js', menu: true },
  { id: 'actualizaciones', titulo: 'Actualizaciones', modulo: './actualizaciones.js', menu: true },
  { id: 'legal', titulo: 'Términos y privacidad', modulo: './legal.js', menu: true },
];

const MINUTO = 60 * 1000;
const CLAVE_AVISOS = 'tarvana.avisos_vistos';

function leerRuta() {
  const h = decodeURIComponent(location.hash.replace(/^#\/?/, ''));
  const [camino, consulta = ''] = h.split('?');
  const partes = camino.split('/').filter(Boolean);
  const id = PANTALLAS.some((p) => p.id === partes[0]) ? partes[0] : 'vender';
  return { id, partes: partes.slice(1), consulta: new URLSearchParams(consulta) };
}

// Where each step of a refusal is solved. Steps without a screen of their own stay put.
function destinoDePaso(paso) {
  switch (paso) {
    case 'comercio': case 'facturacion':
      return 'configuracion?paso=' + paso;
    case 'actualizacion': return 'actualizaciones';
    case 'certificado': return 'arca?paso=' + paso;
    case 'comprador': return 'vender?comprador=1';
    default: return null;
  }
}

function textoBotonPaso(paso) {
  return {
    aceptacion: 'Leer y aceptar', actualizacion: 'Ir a Actualizaciones', comercio: 'Completar datos del comercio',
    certificado: 'Ir a Conexión con ARCA', comprador: 'Elegir el comprador', facturacion: 'Verificar con ARCA',
  }[paso];
}

function VentanaLegal({ legal, alAceptar }) {
  const [enviando, setEnviando] = useState(false);
  const [error, setError] = useState('');
  const aceptar = async () => {
    setEnviando(true);
    setError('');
    try {
      await api('POST', '/api/legal/aceptar');
      alAceptar();
    } catch (e) {
      // Texts still a draft: nothing is asked.
      if (e.estado === 409) alAceptar();
      else setError(e.message);
    } finally {
      setEnviando(false);
    }
  };
  return html`<${Dialogo} titulo="Antes de seguir" etiqueta="titulo-legal" bloqueante clase="legal">
    <p>Para usar ${legal.producto} leé y aceptá los términos y la política de privacidad (versión ${legal.version}, vigentes desde ${legal.vigencia}).</p>
    <div class="textos-legales" tabindex="0" aria-label="Textos legales">
      ${(legal.documentos || []).map((d) => html`<section key=${d.clave} aria-labelledby=${'doc-' + d.clave}>
        <h3 id=${'doc-' + d.clave}>${d.titulo}</h3><${Markdown} texto=${d.texto} /></section>`)}
    </div>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    <div class="botones"><button class="primario" onClick=${aceptar} disabled=${enviando}>Leí y acepto</button></div>
  </${Dialogo}>`;
}

function AvisoRechazo({ rechazo, config, alCerrar, alLegal }) {
  const { titulo, motivo, accion, paso } = rechazo;
  const destino = destinoDePaso(paso);
  const ir = () => {
    alCerrar();
    if (paso === 'aceptacion') alLegal();
    else if (destino) location.hash = '#/' + destino;
  };
  const boton = (paso === 'aceptacion' || destino) && textoBotonPaso(paso);
  return html`<${Dialogo} titulo=${titulo || 'No se pudo hacer'} etiqueta="titulo-rechazo" rol="alertdialog" alCerrar=${alCerrar} clase="rechazo">
    ${motivo && html`<p class="motivo">${motivo}</p>`}
    ${accion && html`<p class="accion">${accion}</p>`}
    ${paso === 'servicio' && config && config.contacto_soporte && html`<p>Contacto de soporte: <strong>${config.contacto_soporte}</strong></p>`}
    ${paso === 'padron' && html`<p>Cargá los datos del cliente a mano.</p>`}
    <div class="botones">
      ${boton && html`<button class="primario" onClick=${ir} autofocus>${boton}</button>`}
      <button onClick=${alCerrar} autofocus=${!boton}>Cerrar</button>
    </div>
  </${Dialogo}>`;
}

function vistos() {
  try { return JSON.parse(localStorage.getItem(CLAVE_AVISOS) || '[]'); } catch (e) { return []; }
}

function Barras({ config, alLegal }) {
  const [alertaCerrada, setAlertaCerrada] = useState(() => sessionStorage.getItem('tarvana.alerta_cerrada') || '');
  const [avisosVistos, setAvisosVistos] = useState(vistos);
  if (!config) return null;
  const { bloqueo, alerta, aviso_proveedor: proveedor } = config;
  const falta = !config.configurado || config.falta_token;
  const cerrarAlerta = () => { sessionStorage.setItem('tarvana.alerta_cerrada', alerta); setAlertaCerrada(alerta); };
  const cerrarProveedor = () => {
    const v = [...vistos(), proveedor].slice(-50);
    localStorage.setItem(CLAVE_AVISOS, JSON.stringify(v));
    setAvisosVistos(v);
  };
  const resolver = () => {
    if (bloqueo.paso === 'aceptacion') return alLegal();
    const d = destinoDePaso(bloqueo.paso);
    location.hash = '#/' + (d || 'configuracion?paso=' + bloqueo.paso);
  };
  return html`<div class="barras">
    ${!config.produccion && html`<div class="franja-pruebas" role="status">MODO PRUEBAS: las facturas salen en el entorno de prueba de ARCA y no tienen validez fiscal.</div>`}
    ${bloqueo && html`<div class="barra bloqueo" role="alert">
      <span><strong>No se puede facturar.</strong> ${bloqueo.motivo} ${bloqueo.accion}</span>
      <button onClick=${resolver}>${textoBotonPaso(bloqueo.paso) || 'Ver qué falta'}</button></div>`}
    ${alerta && alerta !== alertaCerrada && !(bloqueo && alerta.includes(bloqueo.motivo)) && html`<div class="barra alerta" role="status">
      <span>${alerta}</span><button onClick=${cerrarAlerta} aria-label="Cerrar el aviso">Cerrar</button></div>`}
    ${proveedor && !avisosVistos.includes(proveedor) && html`<div class="barra proveedor" role="status">
      <span><strong>Aviso de ${config.proveedor}:</strong> ${proveedor}</span><button onClick=${cerrarProveedor}>Entendido</button></div>`}
    ${falta && !bloqueo && html`<section class="tarjeta configurar" aria-labelledby="titulo-configurar">
      <h2 id="titulo-configurar">Falta configurar para facturar</h2>
      ${config.faltantes && config.faltantes.length > 0 && html`<ul>${config.faltantes.map((f) => html`<li key=${f}>${f}</li>`)}</ul>`}
      <a class="boton primario" href="#/arca">Configurar la conexión con ARCA</a></section>`}
  </div>`;
}

function Cabecera({ config, ruta }) {
  const menu = useRef();
  // The setup screens sit in one menu; it closes once one is chosen.
  useEffect(() => { if (menu.current) menu.current.open = false; }, [ruta.id]);
  const enMenu = PANTALLAS.filter((p) => p.menu);
  return html`<header class="cabecera">
    ${config && iconoSeguro(config.icono) && html`<img class="icono" src=${iconoSeguro(config.icono)} alt="" width="28" height="28" />`}
    <span class="marca">${(config && config.comercio) || (config && config.producto) || 'Tarvana'}</span>
    <nav aria-label="Pantallas"><ul>
      ${PANTALLAS.filter((p) => !p.menu).map((p) => html`<li key=${p.id}><a href=${'#/' + p.id} aria-current=${ruta.id === p.id ? 'page' : undefined}>${p.titulo}</a></li>`)}
      <li><details class="menu" ref=${menu}><summary class=${enMenu.some((p) => p.id === ruta.id) ? 'actual' : ''}>Configuración</summary>
        <ul onClick=${() => { menu.current.open = false; }}>${enMenu.map((p) => html`<li key=${p.id}><a href=${'#/' + p.id} aria-current=${ruta.id === p.id ? 'page' : undefined}>${p.titulo}</a></li>`)}</ul>
      </details></li>
    </ul></nav>
    <span class="version">${config ? (config.producto + ' ' + config.version + (config.usuario ? ' · ' + config.usuario : '')) : ''}</span>
  </header>`;
}

function Pantalla({ ruta, config }) {
  const [modulo, setModulo] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let vigente = true;
    const p = PANTALLAS.find((x) => x.id === ruta.id);
    setError('');
    import(p.modulo).then((m) => { if (vigente) setModulo({ id: p.id, Componente: m.default }); })
      .catch(() => { if (vigente) setError('No se pudo abrir la pantalla ' + p.titulo + '. Cerrá y volvé a abrir el programa.'); });
    return () => { vigente = false; };
  }, [ruta.id]);
  if (error) return html`<main class="pantalla"><p class="error" role="alert">${error}</p></main>`;
  if (!modulo || modulo.id !== ruta.id) return html`<main class="pantalla"><p class="cargando">Cargando…</p></main>`;
  const C = modulo.Componente;
  return html`<main class="pantalla" id="contenido"><${C} ruta=${ruta} config=${config} /></main>`;
}

function App() {
  const [config, setConfig] = useState(null);
  const [ruta, setRuta] = useState(leerRuta);
  const [rechazo, setRechazo] = useState(null);
  const [legal, setLegal] = useState(null);
  const [mensaje, setMensaje] = useState('');
  const [instalador, setInstalador] = useState(null);
  const [nueva, setNueva] = useState(null);
  const enLinea = useEnLinea();

  const cargarConfig = useCallback(async () => {
    try {
      const c = await api('GET', '/api/config');
      marco.config = c;
      aplicarMarca(c);
      setConfig(c);
    } catch (e) { /* keep the last one; the next poll tries again */ }
  }, []);

  const abrirLegal = useCallback(async (forzar = false) => {
    try {
      const l = await api('GET', '/api/legal');
      if (l.hace_falta || forzar) setLegal(l);
    } catch (e) { /* the refusal that needs it will say so */ }
  }, []);

  useEffect(() => {
    let espera = null;
    marco.cambio = () => { clearTimeout(espera); espera = setTimeout(cargarConfig, 50); };
    marco.rechazo = (e) => {
      const d = e instanceof ErrorApi ? e.detalle : e;
      // The legal texts are the answer to their own refusal.
      if (d && typeof d === 'object' && d.paso === 'aceptacion') return abrirLegal(true);
      setRechazo(d && typeof d === 'object' ? d : { titulo: 'No se pudo hacer', motivo: String(d) });
    };
    marco.aviso = (t) => setMensaje(t);
    cargarConfig();
    abrirLegal();
    const intervalo = setInterval(cargarConfig, MINUTO);
    const alCambiar = () => setRuta(leerRuta());
    addEventListener('hashchange', alCambiar);
    // The installer's panel has no menu entry: only this key opens it, and only on the desktop.
    const atajo = (e) => {
      if (!(e.ctrlKey && e.altKey && e.shiftKey && e.code === 'KeyI') || (marco.config && marco.config.modo === 'nube')) return;
      e.preventDefault();
      import('./instalador.js').then((m) => setInstalador(() => m.default)).catch(() => {});
    };
    addEventListener('keydown', atajo, true);
    return () => { clearInterval(intervalo); removeEventListener('hashchange', alCambiar); removeEventListener('keydown', atajo, true); };
  }, []);

  // The desktop window never runs a service worker (every file must be fresh); a stale one from
  // the cloud app goes. The cloud app caches its files by version and offers a newer one.
  useEffect(() => {
    if (!config || !navigator.serviceWorker || !navigator.serviceWorker.getRegistrations) return;
    if (config.modo !== 'nube') {
      navigator.serviceWorker.getRegistrations().then((rs) => rs.forEach((r) => r.unregister())).catch(() => {});
      return;
    }
    if (!document.querySelector('link[rel="manifest"]')) {
      const l = document.createElement('link');
      l.rel = 'manifest'; l.href = '/manifest.webmanifest';
      document.head.appendChild(l);
    }
    navigator.serviceWorker.register('/sw.js?v=' + encodeURIComponent(config.version)).then((r) => {
      const esperar = (w) => { if (w) w.addEventListener('statechange', () => { if (w.state === 'installed' && navigator.serviceWorker.controller) setNueva(w); }); };
      if (r.waiting && navigator.serviceWorker.controller) setNueva(r.waiting);
      r.addEventListener('updatefound', () => esperar(r.installing));
    }).catch(() => {});
    let recargado = false;
    navigator.serviceWorker.addEventListener('controllerchange', () => { if (!recargado) { recargado = true; location.reload(); } });
  }, [config && config.modo, config && config.version]);

  useEffect(() => {
    if (!mensaje) return;
    const t = setTimeout(() => setMensaje(''), 6000);
    return () => clearTimeout(t);
  }, [mensaje]);

  return html`
    <${Cabecera} config=${config} ruta=${ruta} />
    ${config && config.modo === 'nube' && !enLinea && html`<div class="barra sin-red" role="alert"><span><strong>Sin conexión.</strong> No se puede cobrar hasta que vuelva internet.</span></div>`}
    ${nueva && html`<div class="barra proveedor" role="status"><span>Hay una versión nueva del programa.</span>
      <button onClick=${() => nueva.postMessage('actualizar')}>Actualizar</button></div>`}
    <${Barras} config=${config} alLegal=${() => abrirLegal(true)} />
    <${Pantalla} ruta=${ruta} config=${config} />
    <div class="mensaje" role="status" aria-live="polite">${mensaje}</div>
    ${rechazo && html`<${AvisoRechazo} rechazo=${rechazo} config=${config} alCerrar=${() => setRechazo(null)} alLegal=${() => abrirLegal(true)} />`}
    ${instalador && html`<${instalador} alCerrar=${() => setInstalador(null)} />`}
    ${legal && html`<${VentanaLegal} legal=${legal} alAceptar=${() => { setLegal(null); cargarConfig(); }} />`}`;
}

const raiz = document.getElementById('app');
raiz.textContent = '';
render(html`<${App} />`, raiz);
