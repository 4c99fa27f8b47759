// The business data with the service's refusals beside each field, the data ARCA holds for the
// CUIT, and the readiness check: every step with its state and a way to the screen that solves it.
import { useEffect, useState } from 'preact/hooks';
import { html, api, marco, fechaTexto, formatearCuit, soloDigitos, useSegundos } from './comun.js';

const ESTADOS = { ok: 'Listo', aviso: 'Atención', pendiente: 'Pendiente', error: 'Error', omitido: 'Sin comprobar' };

const CAMPOS = [
  { id: 'cuit', etiqueta: 'CUIT', extra: { inputmode: 'numeric', autocomplete: 'off' } },
  { id: 'razon_social', etiqueta: 'Razón social' },
  { id: 'nombre_fantasia', etiqueta: 'Nombre de fantasía (opcional)' },
  { id: 'domicilio_comercial', etiqueta: 'Domicilio comercial' },
  { id: 'ingresos_brutos', etiqueta: 'Ingresos Brutos' },
  { id: 'inicio_actividades', etiqueta: 'Inicio de actividades' },
  { id: 'punto_de_venta', etiqueta: 'Punto de venta', extra: { inputmode: 'numeric' } },
];

// The service's plain-text refusals name one field; put each beside it.
function campoDelMensaje(texto) {
  if (/punto de venta/i.test(texto)) return 'punto_de_venta';
  if (/CUIT|factura\(s\) emitida/i.test(texto)) return 'cuit';
  return '';
}

// Where each readiness step is solved.
function destino(id) {
  switch (id) {
    case 'certificado': case 'facturacion': case 'punto_de_venta': case 'padron':
      return { ruta: 'arca?paso=' + id, texto: 'Ir a Conexión con ARCA' };
    case 'comercio': return { ancla: 'form-comercio', texto: 'Completar los datos' };
    default: return null;
  }
}

export function Pasos({ pasos, marcado, config }) {
  const ir = (d) => {
    if (d.ruta) marco.ir(d.ruta);
    else {
      const f = document.getElementById(d.ancla);
      if (f) { f.scrollIntoView({ block: 'start' }); const i = f.querySelector('input:not([readonly])'); if (i) i.focus(); }
    }
  };
  return html`<ol class="pasos">${pasos.map((p) => {
    const d = p.estado !== 'ok' && p.estado !== 'omitido' && destino(p.id);
    return html`<li key=${p.id} id=${'paso-' + p.id}
      class=${'tarjeta paso paso-' + p.estado + (p.id === marcado ? ' marcado' : '')} aria-current=${p.id === marcado ? 'step' : undefined}>
    <h3>${p.titulo} <span class="etiqueta-estado">${ESTADOS[p.estado] || p.estado}</span></h3>
    ${p.detalle && html`<p>${p.detalle}</p>`}
    ${p.accion && html`<p class="tenue">${p.accion}</p>`}
    ${p.id === 'servicio' && p.estado !== 'ok' && config && config.contacto_soporte && html`<p>Contacto de soporte: <strong>${config.contacto_soporte}</strong></p>`}
    ${d && html`<button onClick=${() => ir(d)}>${d.texto}</button>`}</li>`;
  })}</ol>`;
}

function valoresDe(datos) {
  const v = {};
  for (const c of CAMPOS) {
    let x = datos ? datos[c.id] : '';
    if (c.id === 'cuit') x = x ? formatearCuit(String(x)) : '';
    if (c.id === 'punto_de_venta' && datos && datos.production === false && datos.punto_de_venta_homologacion) x = datos.punto_de_venta_homologacion;
    v[c.id] = x === null || x === undefined || x === 0 ? '' : String(x);
  }
  return v;
}

function DatosDeArca({ arca, alUsar }) {
  const filas = [['Razón social', arca.razon_social], ['Domicilio', arca.domicilio_comercial], ['Condición frente al IVA', arca.condicion_iva_emisor],
    ['Estado de la clave', arca.estado_clave], ['Inicio de actividades', arca.inicio_actividades], ['Ingresos Brutos', arca.ingresos_brutos],
    ['Régimen de Ingresos Brutos', arca.regimen_ingresos_brutos], ['Actividad', arca.actividad], ['Categoría', arca.categoria]].filter((f) => f[1]);
  return html`<section class="tarjeta" aria-labelledby="titulo-datos-arca">
    <h2 id="titulo-datos-arca">Lo que ARCA tiene del comercio</h2>
    ${arca.aviso && html`<p class="advertencia">${arca.aviso}</p>`}
    <dl class="datos-arca">${filas.map(([k, v]) => html`<dt>${k}</dt><dd>${v}</dd>`)}</dl>
    <div class="botones"><button class="primario" onClick=${alUsar}>Usar estos datos</button></div>
    <p class="tenue">Se copian al formulario; revisalos y tocá «Guardar».</p>
  </section>`;
}

export default function Configuracion({ ruta, config }) {
  const marcado = ruta.consulta.get('paso') || '';
  const [datos, setDatos] = useState(null);
  const [valores, setValores] = useState(valoresDe(null));
  const [errores, setErrores] = useState({});
  const [error, setError] = useState('');
  const [mensaje, setMensaje] = useState('');
  const [guardando, setGuardando] = useState(false);
  const [arca, setArca] = useState(null);
  const [trayendo, setTrayendo] = useState(false);
  const [verificacion, setVerificacion] = useState(null);
  const [verificando, setVerificando] = useState(false);
  const segundos = useSegundos(verificando || trayendo);

  const tomar = (d) => { setDatos(d); setValores(valoresDe(d.datos)); };
  useEffect(() => { api('GET', '/api/configuracion').then(tomar).catch((e) => setError(e.message)); }, []);
  useEffect(() => {
    const e = marcado && document.getElementById('paso-' + marcado);
    if (e) e.scrollIntoView({ block: 'center' });
  }, [datos, marcado]);

  const guardar = async (ev) => {
    ev.preventDefault();
    setErrores({}); setError(''); setMensaje('');
    const cuerpo = {};
    const antes = valoresDe(datos && datos.datos);
    for (const c of CAMPOS) {
      if (valores[c.id] === antes[c.id]) continue;
      if (c.id === 'cuit') cuerpo.cuit = soloDigitos(valores.cuit);
      else if (c.id === 'punto_de_venta') {
        const n = Number(soloDigitos(valores.punto_de_venta));
        if (!valores.punto_de_venta.trim() || !Number.isInteger(n) || /\D/.test(valores.punto_de_venta.trim())) {
          setErrores({ punto_de_venta: 'El punto de venta tiene que ser un número entre 1 y 99998.' });
          return;
        }
        cuerpo.punto_de_venta = n;
      } else cuerpo[c.id] = valores[c.id];
    }
    if (!Object.keys(cuerpo).length) { setMensaje('No hay cambios para guardar.'); return; }
    setGuardando(true);
    try {
      tomar(await api('PUT', '/api/configuracion/comercio', cuerpo));
      setMensaje('Datos guardados.');
    } catch (x) {
      if (x.estado === 422) { setErrores(x.campos); setError('Revisá los datos marcados.'); }
      else if (x.estructurado) marco.rechazo(x);
      else {
        const campo = campoDelMensaje(x.message);
        if (campo) setErrores({ [campo]: x.message });
        else setError(x.message);
      }
    } finally {
      setGuardando(false);
    }
  };

  const traer = async () => {
    setTrayendo(true); setError(''); setArca(null);
    try {
      const cuit = soloDigitos(valores.cuit);
      setArca(await api('GET', '/api/configuracion/datos-arca' + (cuit ? '?cuit=' + cuit : '')));
    } catch (x) {
      if (x.estructurado) marco.rechazo(x);
      else if (x.estado === 400 && /CUIT/.test(x.message)) setErrores({ cuit: x.message });
      else setError(x.message);
    } finally {
      setTrayendo(false);
    }
  };

  const usarArca = () => {
    const v = { ...valores };
    for (const k of ['razon_social', 'domicilio_comercial', 'inicio_actividades', 'ingresos_brutos']) if (arca[k]) v[k] = arca[k];
    setValores(v);
    setMensaje('Datos de ARCA copiados al formulario. Tocá «Guardar» para guardarlos.');
  };

  const verificar = async () => {
    setVerificando(true); setError('');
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
  // The form appears once the stored data is in: typing earlier would be overwritten by it.
  const campo = (c) => {
    const bloqueado = c.id === 'cuit' && datos && datos.cuit_bloqueado;
    return html`<div class="campo" key=${c.id}><label for=${'com-' + c.id}>${c.etiqueta}</label>
    <input id=${'com-' + c.id} value=${valores[c.id]} readonly=${bloqueado} onInput=${(e) => setValores({ ...valores, [c.id]: e.currentTarget.value })}
      aria-invalid=${!!errores[c.id]} aria-describedby=${'err-com-' + c.id + (bloqueado ? ' motivo-cuit' : '')} ...${c.extra || {}} />
    ${bloqueado && datos.motivo_bloqueo && html`<span id="motivo-cuit" class="tenue">${datos.motivo_bloqueo}</span>`}
    <span id=${'err-com-' + c.id} class="error" role="alert">${errores[c.id] || ''}</span></div>`;
  };
  return html`<section aria-labelledby="titulo-config">
    <h1 id="titulo-config">Datos del comercio</h1>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    <div class="dos-columnas">
      <div>
        ${!datos && !error && html`<p class="cargando">Cargando…</p>`}
        ${datos && html`<form id="form-comercio" class="formulario tarjeta" aria-label="Datos del comercio" onSubmit=${guardar}>
          ${CAMPOS.map(campo)}
          <p class="tenue">Condición frente al IVA: <strong>${(d && d.condicion_iva_emisor) || 'sin cargar'}</strong> (la informa ARCA).</p>
          <div class="botones">
            <button class="primario" disabled=${guardando}>Guardar</button>
            <button type="button" onClick=${traer} disabled=${trayendo}>${trayendo ? 'Consultando a ARCA… ' + segundos + ' s' : 'Actualizar datos desde ARCA'}</button>
          </div>
          <p role="status" class="tenue">${mensaje}</p>
        </form>`}
        ${arca && html`<${DatosDeArca} arca=${arca} alUsar=${usarArca} />`}
      </div>
      <div>
        <h2>¿Está todo listo para facturar?</h2>
        <div class="botones"><button class="primario" onClick=${verificar} disabled=${verificando}>${verificando ? 'Verificando con ARCA… ' + segundos + ' s' : 'Verificar con ARCA'}</button></div>
        ${diag && html`<p role="status">${diag.listo_para_facturar ? 'Todo listo para facturar.' : diag.configurado ? 'Configurado.' : 'Falta completar la configuración.'}
          ${diag.verificado && verificacion ? ' Verificado el ' + fechaTexto(diag.verificado, true) + '.' : ''}</p>
          <${Pasos} pasos=${diag.pasos || []} marcado=${marcado} config=${config} />`}
      </div>
    </div>
  </section>`;
}
