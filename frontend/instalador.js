// The installer's panel, opened only by its hidden shortcut: the AfipSDK token (never shown
// whole), ARCA's environment and this copy's consumption. The session lives in this page's
// memory only and goes with every request in X-Instalador.
import { useEffect, useState } from 'preact/hooks';
import { html, api, marco, cifra, Dialogo } from './comun.js';

let sesion = '';

const conSesion = (metodo, ruta, cuerpo) => api(metodo, ruta, cuerpo, { cabeceras: { 'X-Instalador': sesion } });

function Ingreso({ alEntrar, alCerrar }) {
  const [habilitado, setHabilitado] = useState(null);
  const [clave, setClave] = useState('');
  const [error, setError] = useState('');
  const [entrando, setEntrando] = useState(false);
  useEffect(() => { api('GET', '/api/instalador').then((r) => setHabilitado(r.habilitado)).catch((e) => setError(e.message)); }, []);
  const entrar = async (e) => {
    e.preventDefault();
    setError(''); setEntrando(true);
    try {
      const r = await api('POST', '/api/instalador/ingresar', { clave });
      sesion = r.sesion;
      setClave('');
      alEntrar();
    } catch (x) { setError(x.message); } finally { setEntrando(false); }
  };
  if (habilitado === false) return html`<p>El acceso del instalador no está habilitado en esta copia del sistema.</p>
    <div class="botones"><button onClick=${alCerrar} autofocus>Cerrar</button></div>`;
  return html`<form class="formulario" onSubmit=${entrar} aria-label="Ingreso del instalador">
    <label for="clave-instalador">Contraseña del instalador</label>
    <input id="clave-instalador" type="password" autocomplete="off" value=${clave} onInput=${(e) => setClave(e.currentTarget.value)}
      aria-invalid=${!!error} aria-describedby="err-instalador" autofocus />
    <p id="err-instalador" class="error" role="alert">${error}</p>
    <div class="botones"><button class="primario" disabled=${entrando || habilitado === null}>${entrando ? 'Comprobando…' : 'Entrar'}</button>
      <button type="button" onClick=${alCerrar}>Cancelar</button></div>
  </form>`;
}

function Consumo({ c }) {
  if (!c) return null;
  return html`<section aria-labelledby="titulo-consumo">
    <h3 id="titulo-consumo">Consumo de AfipSDK</h3>
    <p>Este mes (${c.mes_actual}): <strong>${c.este_mes.total}</strong> pedidos (${c.este_mes.autorizacion} de autorización, ${c.este_mes.operacion} de operación)${c.proyeccion_fin_de_mes !== null && c.proyeccion_fin_de_mes !== undefined ? ' · proyección a fin de mes: ' + c.proyeccion_fin_de_mes : ''} · ${cifra(c.dias_transcurridos, 1)} días transcurridos.</p>
    ${c.meses.length > 0 && html`<table><caption class="solo-lector">Pedidos por mes</caption>
      <thead><tr><th scope="col">Mes</th><th scope="col" class="num">Total</th><th scope="col" class="num">Autorización</th><th scope="col" class="num">Operación</th></tr></thead>
      <tbody>${c.meses.map((m) => html`<tr key=${m.mes}><td>${m.mes}</td><td class="num">${m.total}</td><td class="num">${m.autorizacion}</td><td class="num">${m.operacion}</td></tr>`)}</tbody></table>`}
    ${c.detalle_este_mes.length > 0 && html`<details><summary>Detalle de este mes</summary><ul>${c.detalle_este_mes.map((d, i) =>
      html`<li key=${i}>${d.tipo}${d.detalle ? ' · ' + d.detalle : ''}: ${d.cantidad}</li>`)}</ul></details>`}
  </section>`;
}

function Panel({ alSalir }) {
  const [panel, setPanel] = useState(null);
  const [error, setError] = useState('');
  const [token, setToken] = useState('');
  const [errToken, setErrToken] = useState('');
  const [produccion, setProduccion] = useState(null);
  const [confirmacion, setConfirmacion] = useState('');
  const [errEntorno, setErrEntorno] = useState('');
  const [mensaje, setMensaje] = useState('');
  const vencida = (x) => { if (x.estado === 401) { sesion = ''; alSalir(x.message); return true; } return false; };
  const cargar = () => conSesion('GET', '/api/instalador/panel').then((p) => { setPanel(p); setProduccion(p.produccion); })
    .catch((x) => { if (!vencida(x)) setError(x.message); });
  useEffect(() => { cargar(); }, []);
  const cambiarToken = async (e) => {
    e.preventDefault();
    setErrToken(''); setMensaje('');
    try {
      const r = await conSesion('PUT', '/api/instalador/servicio', { access_token: token });
      setToken('');
      setMensaje(r.access_token ? 'Token guardado: ' + r.access_token : 'Token quitado: se usa el servicio del proveedor.');
      cargar();
    } catch (x) { if (!vencida(x)) setErrToken(x.message); }
  };
  const cambiarEntorno = async (e) => {
    e.preventDefault();
    setErrEntorno(''); setMensaje('');
    try {
      const r = await conSesion('PUT', '/api/instalador/entorno', { produccion, confirmacion });
      setConfirmacion('');
      setMensaje(r.produccion ? 'Ahora factura en producción.' : 'Ahora factura en el entorno de pruebas.');
      cargar();
    } catch (x) { if (!vencida(x)) setErrEntorno(x.message); }
  };
  const salir = async () => {
    try { await conSesion('POST', '/api/instalador/salir'); } catch (x) { /* the session ends here anyway */ }
    sesion = '';
    alSalir('');
  };
  if (!panel) return html`${error ? html`<p class="error" role="alert">${error}</p>` : html`<p class="cargando">Cargando…</p>`}`;
  return html`<div class="panel-instalador">
    <dl class="datos-arca">
      <dt>Comercio</dt><dd>${panel.comercio || '—'}</dd><dt>CUIT</dt><dd>${panel.cuit || '—'}</dd>
      <dt>Versión</dt><dd>${panel.version}</dd><dt>Servicio de facturación</dt><dd>${{ nube: 'del proveedor', propio: 'token propio' }[panel.servicio] || 'ninguno'}</dd>
      <dt>Token de AfipSDK</dt><dd class="token">${panel.access_token || 'sin token propio'}</dd>
      <dt>Entorno</dt><dd>${panel.produccion ? 'Producción' : 'Pruebas (homologación)'}</dd>
    </dl>
    <p role="status" class="guardado">${mensaje}</p>
    <form class="formulario" onSubmit=${cambiarToken} aria-label="Token de AfipSDK">
      <label for="token-instalador">Token nuevo de AfipSDK</label>
      <input id="token-instalador" type="password" autocomplete="off" value=${token} onInput=${(e) => setToken(e.currentTarget.value)}
        aria-invalid=${!!errToken} aria-describedby="err-token ayuda-token" />
      <p id="ayuda-token" class="tenue">Vacío: se quita el token propio y se usa el servicio del proveedor.</p>
      <p id="err-token" class="error" role="alert">${errToken}</p>
      <div class="botones"><button class="primario">Guardar el token</button></div>
    </form>
    <form class="formulario" onSubmit=${cambiarEntorno} aria-label="Entorno de ARCA">
      <fieldset class="en-linea"><legend>Entorno de ARCA</legend>
        <label><input type="radio" name="entorno" checked=${produccion === false} onChange=${() => setProduccion(false)} /> Pruebas</label>
        <label><input type="radio" name="entorno" checked=${produccion === true} onChange=${() => setProduccion(true)} /> Producción</label>
      </fieldset>
      ${produccion && !panel.produccion && html`<label for="confirmar-produccion">Para pasar a producción escribí PRODUCCION</label>
        <input id="confirmar-produccion" autocomplete="off" value=${confirmacion} onInput=${(e) => setConfirmacion(e.currentTarget.value)}
          aria-invalid=${!!errEntorno} aria-describedby="err-entorno" />`}
      <p id="err-entorno" class="error" role="alert">${errEntorno}</p>
      <div class="botones"><button class="primario" disabled=${produccion === panel.produccion}>Cambiar el entorno</button></div>
    </form>
    <${Consumo} c=${panel.consumo} />
    <div class="botones"><button onClick=${salir}>Salir del panel</button></div>
  </div>`;
}

export default function Instalador({ alCerrar }) {
  const [dentro, setDentro] = useState(!!sesion);
  const [aviso, setAviso] = useState('');
  const cerrar = () => { alCerrar(); marco.cambio(); };
  return html`<${Dialogo} titulo="Instalador" etiqueta="titulo-instalador" alCerrar=${cerrar} clase="instalador">
    ${aviso && html`<p class="advertencia">${aviso}</p>`}
    ${dentro ? html`<${Panel} alSalir=${(m) => { setDentro(false); setAviso(m); }} />`
      : html`<${Ingreso} alEntrar=${() => { setAviso(''); setDentro(true); }} alCerrar=${cerrar} />`}
    <div class="botones"><button onClick=${cerrar}>Cerrar</button></div>
  </${Dialogo}>`;
}
