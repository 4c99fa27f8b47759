// The connection with ARCA, step by step, for someone who has never done it. The program does
// everything it can; on ARCA's site the person does only what needs the fiscal password, which
// this screen never asks for. The position comes from the service at every step.
import { useEffect, useState } from 'preact/hooks';
import { html, api, marco, enNube, descargar, formatearCuit, soloDigitos, cuitValido, fechaTexto, useSegundos } from './comun.js';

const ESTADOS = { ok: 'Listo', aviso: 'Atención', pendiente: 'Pendiente', error: 'Error', omitido: 'Sin comprobar' };
const ORDEN = ['pedido', 'certificado', 'servicios', 'punto_de_venta', 'datos', 'listo'];

function Estado({ paso }) {
  if (!paso) return null;
  return html`<p class=${'estado-paso paso-' + paso.estado}><span class="etiqueta-estado">${ESTADOS[paso.estado] || paso.estado}</span> ${paso.detalle}</p>
    ${paso.accion && html`<p class="tenue">${paso.accion}</p>`}`;
}

// One numbered step: done, current or still ahead.
function Paso({ n, id, titulo, posicion, marcado, children }) {
  const i = ORDEN.indexOf(id), actual = ORDEN.indexOf(posicion);
  const hecho = i < actual, esActual = i === actual;
  return html`<li id=${'paso-' + id} class=${'tarjeta paso-asistente' + (hecho ? ' hecho' : esActual ? ' actual' : ' adelante') + (marcado === id ? ' marcado' : '')}
      aria-current=${esActual || marcado === id ? 'step' : undefined}>
    <h2><span class="numero" aria-hidden="true">${hecho ? '✓' : n}</span> ${titulo}
      <span class="solo-lector">${hecho ? ' (hecho)' : esActual ? ' (paso actual)' : ''}</span></h2>
    ${children}</li>`;
}

function PasoPedido({ estado, alCambiar, pedido, setPedido }) {
  const [cuit, setCuit] = useState(estado.cuit ? formatearCuit(estado.cuit) : '');
  const [error, setError] = useState('');
  const [ocupado, setOcupado] = useState(false);
  const [guardado, setGuardado] = useState('');
  const [copiado, setCopiado] = useState(false);
  const generar = async (rehacer) => {
    setError(''); setGuardado('');
    if (!cuitValido(cuit)) { setError('Escribí el CUIT del comercio (11 números, con o sin guiones).'); return; }
    setOcupado(true);
    try {
      setPedido(await api('POST', '/api/configuracion/asistente/pedido', { cuit: soloDigitos(cuit), rehacer }));
      alCambiar();
    } catch (x) { setError(x.message); } finally { setOcupado(false); }
  };
  const guardar = async () => {
    setError('');
    try {
      const r = await api('POST', '/api/configuracion/asistente/pedido/guardar');
      setGuardado(r.cancelado ? '' : r.archivo);
    } catch (x) { setError(x.message); }
  };
  const copiar = async () => {
    try { await navigator.clipboard.writeText(pedido.pedido); setCopiado(true); } catch (e) { setError('No se pudo copiar: elegí el texto y copialo a mano.'); }
  };
  const pasoCert = estado.pasos.find((p) => p.id === 'pedido');
  return html`
    <p>El programa crea en esta computadora una clave privada y un <strong>pedido de certificado</strong>. La clave no sale de acá.</p>
    <${Estado} paso=${pasoCert} />
    <label for="asis-cuit">CUIT del comercio</label>
    <input id="asis-cuit" value=${cuit} onInput=${(e) => setCuit(e.currentTarget.value)} inputmode="numeric" autocomplete="off"
      aria-invalid=${!!error} aria-describedby="err-asis-cuit" />
    <p id="err-asis-cuit" class="error" role="alert">${error}</p>
    <div class="botones">
      <button class=${estado.paso === 'pedido' ? 'primario' : ''} onClick=${() => generar(false)} disabled=${ocupado}>${estado.hay_pedido ? 'Ver el pedido' : 'Generar el pedido'}</button>
      ${estado.hay_pedido && html`<button onClick=${() => generar(true)} disabled=${ocupado}>Hacer un pedido nuevo</button>`}
    </div>
    ${estado.hay_pedido && html`<p class="tenue">Si ya subiste un pedido a ARCA, no hagas uno nuevo: el certificado que te dé ARCA sólo sirve con la clave de ese pedido.</p>`}
    ${pedido && html`<div class="pedido">
      <p>Pedido listo, con el alias <strong class="alias">${pedido.alias}</strong>${pedido.renovacion ? ' (el mismo del certificado actual: es una renovación)' : ''}.</p>
      <div class="botones">
        ${!enNube() && html`<button class="primario" onClick=${guardar}>Guardar el pedido en la computadora</button>`}
        <button class=${enNube() ? 'primario' : ''} onClick=${() => descargar(pedido.archivo, pedido.pedido, 'application/pkcs10')}>Descargar ${pedido.archivo}</button>
        <button onClick=${copiar}>${copiado ? 'Copiado' : 'Copiar el texto'}</button>
      </div>
      ${guardado && html`<p role="status" class="guardado">Guardado en <strong>${guardado}</strong>.</p>`}
      <label for="texto-pedido">Texto del pedido</label>
      <textarea id="texto-pedido" readonly rows="6" class="pem">${pedido.pedido}</textarea>
    </div>`}`;
}

function PasoEnArca({ alias }) {
  const [error, setError] = useState('');
  const abrir = async () => {
    setError('');
    try { await api('POST', '/api/abrir-arca'); } catch (x) { setError(x.message); }
  };
  return html`
    <p>Esto lo hacés vos en la página de ARCA, con tu clave fiscal. <strong>Nunca te la vamos a pedir.</strong></p>
    <ol class="instrucciones">
      <li>Entrá a ARCA con tu CUIT y tu clave fiscal.${!enNube() && html` <button onClick=${abrir}>Abrir la página de ARCA</button>`}</li>
      <li>Buscá el servicio <strong>Administración de Certificados Digitales</strong> (si no aparece, agregalo desde «Administrador de Relaciones de Clave Fiscal»).</li>
      <li>Tocá <strong>Agregar alias</strong>, escribí el alias <strong>${alias || '(el del pedido)'}</strong> y subí el archivo del pedido que guardaste.</li>
      <li>ARCA te muestra el alias con un botón para <strong>descargar el certificado</strong> (un archivo .crt). Descargalo.</li>
    </ol>
    <p class="error" role="alert">${error}</p>`;
}

function PasoCertificado({ estado, alInstalar }) {
  const [encontrado, setEncontrado] = useState(null);
  const [buscando, setBuscando] = useState(false);
  const [error, setError] = useState('');
  const [instalado, setInstalado] = useState(null);
  const buscar = async () => {
    setBuscando(true); setError(''); setEncontrado(null);
    try {
      const r = await api('GET', '/api/configuracion/asistente/certificado/detectar');
      setEncontrado(r);
    } catch (x) { setError(x.message); } finally { setBuscando(false); }
  };
  const instalar = async (cuerpo) => {
    setError('');
    try {
      const r = await api('POST', '/api/configuracion/asistente/certificado', cuerpo);
      setInstalado(r);
      setEncontrado(null);
      alInstalar(r.asistente);
    } catch (x) { setError(x.message); }
  };
  const subir = async (e) => {
    const archivo = e.currentTarget.files && e.currentTarget.files[0];
    e.currentTarget.value = '';
    if (!archivo) return;
    if (archivo.size > 1 << 20) { setError('Ese archivo es muy grande para ser un certificado.'); return; }
    await instalar({ contenido: await archivo.text() });
  };
  const pasoCert = estado.pasos.find((p) => p.id === 'certificado');
  return html`
    <${Estado} paso=${pasoCert} />
    ${!enNube() && html`<p>Si lo descargaste en esta computadora, lo buscamos en Descargas y en el Escritorio.</p>
      <div class="botones"><button class=${estado.paso === 'certificado' ? 'primario' : ''} onClick=${buscar} disabled=${buscando || !estado.hay_pedido}>
        ${buscando ? 'Buscando…' : 'Buscar el certificado en Descargas'}</button></div>`}
    ${encontrado && !encontrado.encontrado && html`<p role="status">No encontramos en Descargas un certificado de las últimas 72 horas que corresponda al pedido. Elegí el archivo a mano.</p>`}
    ${encontrado && encontrado.encontrado && html`<div class="tarjeta encontrado" role="status">
      <p>Encontramos <strong>${encontrado.nombre}</strong> (alias ${encontrado.alias}, vence el ${fechaTexto(encontrado.vence)}), bajado el ${fechaTexto(encontrado.modificado, true)}.</p>
      <div class="botones"><button class="primario" onClick=${() => instalar({ ruta: encontrado.ruta })}>Instalar este certificado</button></div></div>`}
    <label for="archivo-crt">O elegí el archivo del certificado (.crt)</label>
    <input id="archivo-crt" type="file" accept=".crt,.pem,.cer" onChange=${subir} disabled=${!estado.hay_pedido} />
    ${!estado.hay_pedido && html`<p class="tenue">Para instalar un certificado hace falta un pedido en curso (paso 1).</p>`}
    <p class="error" role="alert">${error}</p>
    ${instalado && html`<p role="status" class="guardado">Certificado instalado: alias ${instalado.alias}, vence el ${fechaTexto(instalado.vence)} (faltan ${instalado.dias_restantes} días).</p>`}`;
}

function PasoServicios({ estado, comprobando, alComprobar, alias }) {
  const servicios = estado.pasos.filter((p) => ['wsfe', 'ws_sr_constancia_inscripcion', 'ws_sr_padron_a13'].includes(p.id));
  return html`
    <p>En ARCA, entrá a <strong>Administrador de Relaciones de Clave Fiscal</strong>, tocá <strong>Nueva relación</strong> y autorizá
      al alias <strong>${alias || '(el del certificado)'}</strong> estos servicios:</p>
    <ul class="instrucciones">
      <li><strong>Facturación electrónica</strong> (imprescindible)</li>
      <li><strong>Consulta de constancia de inscripción</strong> y <strong>padrón alcance 13</strong> (para buscar clientes por CUIT; se puede facturar sin ellos)</li>
    </ul>
    <div class="botones"><button class=${estado.paso === 'servicios' ? 'primario' : ''} onClick=${alComprobar}
      disabled=${comprobando || ORDEN.indexOf(estado.paso) < ORDEN.indexOf('servicios')}>${comprobando ? 'Preguntando a ARCA…' : 'Comprobar con ARCA'}</button></div>
    ${servicios.length > 0 && html`<ul class="servicios">${servicios.map((s) => html`<li key=${s.id} id=${'servicio-' + s.id}>
      <strong>${s.titulo}</strong>${s.imprescindible ? '' : ' (opcional)'}: <${Estado} paso=${s} /></li>`)}</ul>`}`;
}

function PasoPuntoYDatos({ estado, alCompletar }) {
  const [completando, setCompletando] = useState(false);
  const [resultado, setResultado] = useState(null);
  const [error, setError] = useState('');
  const segundos = useSegundos(completando);
  const completar = async () => {
    setCompletando(true); setError(''); setResultado(null);
    try {
      const r = await api('POST', '/api/configuracion/asistente/completar');
      setResultado(r);
      alCompletar(r.asistente);
    } catch (x) {
      if (x.estructurado) marco.rechazo(x); else setError(x.message);
    } finally { setCompletando(false); }
  };
  const pv = estado.pasos.find((p) => p.id === 'punto_de_venta');
  const datos = estado.pasos.find((p) => p.id === 'comercio');
  const listoParaEsto = ORDEN.indexOf(estado.paso) >= ORDEN.indexOf('punto_de_venta');
  return html`
    <p>En ARCA, en <strong>Administración de puntos de venta y domicilios</strong>, creá un punto de venta del tipo${' '}
      <strong>«Factura Electrónica - Monotributo - Web Services»</strong> (si ya tenés uno así, no hace falta otro).</p>
    <p>Después tocá el botón: elegimos el punto de venta habilitado y completamos los datos del comercio con lo que informa ARCA.</p>
    <${Estado} paso=${pv} />
    ${datos && html`<${Estado} paso=${datos} />`}
    <div class="botones"><button class=${listoParaEsto ? 'primario' : ''} onClick=${completar} disabled=${completando || !listoParaEsto}>
      Elegir el punto de venta y completar los datos</button></div>
    ${completando && html`<div role="status" class="espera">
      <progress aria-label="Completando con ARCA"></progress>
      <p>Consultando a ARCA… ${segundos} s.${segundos >= 10 ? ' Si ARCA recién habilitó el padrón puede tardar hasta 40 segundos: no cierres el programa.' : ''}</p></div>`}
    <p class="error" role="alert">${error}</p>
    ${resultado && html`<div class="resultado-completar" role="status">
      <p><strong>Punto de venta:</strong> ${resultado.punto_de_venta.detalle}</p>
      ${resultado.datos && html`<p><strong>Datos del comercio:</strong> ${resultado.datos.detalle}</p>`}</div>`}`;
}

export default function Arca({ ruta }) {
  const marcado = ruta.consulta.get('paso') || '';
  const [estado, setEstado] = useState(null);
  const [pedido, setPedido] = useState(null);
  const [error, setError] = useState('');
  const [comprobando, setComprobando] = useState(false);
  const cargar = async (comprobar = false) => {
    setError('');
    try {
      setEstado(await api('GET', '/api/configuracion/asistente' + (comprobar ? '?comprobar=true' : '')));
    } catch (x) { setError(x.message); }
  };
  useEffect(() => { cargar(false); }, []);
  useEffect(() => {
    const e = marcado && estado && (document.getElementById('paso-' + marcado) || document.getElementById('servicio-' + marcado));
    if (e) e.scrollIntoView({ block: 'center' });
  }, [estado, marcado]);
  const comprobar = async () => { setComprobando(true); await cargar(true); setComprobando(false); };
  const tomar = (e) => { if (e) setEstado(e); marco.cambio(); };
  if (!estado) return html`<section aria-labelledby="titulo-arca"><h1 id="titulo-arca">Conexión con ARCA</h1>
    ${error ? html`<p class="error" role="alert">${error}</p>` : html`<p class="cargando">Cargando…</p>`}</section>`;
  const posicion = estado.paso;
  const alias = (pedido && pedido.alias) || estado.alias;
  const marcadoPaso = { facturacion: 'servicios', padron: 'servicios', comercio: 'datos' }[marcado] || marcado;
  return html`<section aria-labelledby="titulo-arca" class="asistente">
    <h1 id="titulo-arca">Conexión con ARCA</h1>
    <p>${estado.produccion ? 'Entorno de producción' : 'Entorno de pruebas (homologación)'}${estado.cuit ? ' · CUIT ' + formatearCuit(estado.cuit) : ''}.
      ${estado.renovacion ? ' Ya hay un certificado: para renovarlo, repetí los pasos 1 a 3 con el mismo alias.' : ''}</p>
    ${estado.listo && html`<p class="tarjeta listo" role="status"><strong>Listo: el comercio está conectado con ARCA y puede facturar.</strong></p>`}
    ${error && html`<p class="error" role="alert">${error}</p>`}
    <ol class="asistente-pasos">
      <${Paso} n="1" id="pedido" titulo="Pedido de certificado" posicion=${posicion} marcado=${marcadoPaso}>
        <${PasoPedido} estado=${estado} pedido=${pedido} setPedido=${setPedido} alCambiar=${() => cargar(false)} /></${Paso}>
      <${Paso} n="2" id="certificado" titulo="Certificado de ARCA" posicion=${posicion} marcado=${marcadoPaso}>
        <${PasoEnArca} alias=${alias} />
        <${PasoCertificado} estado=${estado} alInstalar=${tomar} /></${Paso}>
      <${Paso} n="3" id="servicios" titulo="Autorizar los servicios" posicion=${posicion} marcado=${marcadoPaso}>
        <${PasoServicios} estado=${estado} comprobando=${comprobando} alComprobar=${comprobar} alias=${alias} /></${Paso}>
      <${Paso} n="4" id="punto_de_venta" titulo="Punto de venta y datos del comercio" posicion=${posicion === 'datos' ? 'punto_de_venta' : posicion} marcado=${marcadoPaso}>
        <${PasoPuntoYDatos} estado=${estado} alCompletar=${tomar} /></${Paso}>
    </ol>
  </section>`;
}
