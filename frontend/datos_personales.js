// A customer's personal data, reached from their card: the report to hand over, the erasure
// plan as the service computes it (what goes, what stays and why), the erasure itself behind the
// typed word, and the log of the customer's requests.
import { useEffect, useState } from 'preact/hooks';
import { html, api, marco } from './comun.js';
import { BotonesPdf } from './documentos.js';

const TIPOS = { acceso: 'Informe de sus datos', supresion: 'Borrado de sus datos' };

// "2026-03-05T14:02:11" → "05/03/2026 14:02"
export function fechaHoraTexto(iso) {
  const m = String(iso || '').match(/^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/);
  return m ? m[3] + '/' + m[2] + '/' + m[1] + ' ' + m[4] + ':' + m[5] : '—';
}

// The request log, of one card (`clienteId`) or of the whole business. `version` reloads it.
export function RegistroDePedidos({ clienteId, version = 0 }) {
  const [pedidos, setPedidos] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    api('GET', '/api/datos-personales/pedidos' + (clienteId ? '?cliente_id=' + clienteId : ''))
      .then((r) => { setPedidos(r.pedidos); setError(''); }).catch((e) => setError(e.message));
  }, [clienteId, version]);
  if (error) return html`<p class="error" role="alert">${error}</p>`;
  if (!pedidos) return html`<p class="cargando">Cargando…</p>`;
  if (pedidos.length === 0) return html`<p class="vacio">Todavía no hay pedidos registrados.</p>`;
  return html`<table class="tabla-tarjetas registro-pedidos"><caption class="solo-lector">Pedidos registrados, del más nuevo al más viejo</caption>
    <thead><tr><th scope="col">Fecha</th><th scope="col">Pedido</th>${!clienteId && html`<th scope="col">Cliente</th>`}<th scope="col">Qué se hizo</th></tr></thead>
    <tbody>${pedidos.map((p, i) => html`<tr key=${i}><td data-titulo="Fecha">${fechaHoraTexto(p.fecha)}</td>
      <td data-titulo="Pedido">${TIPOS[p.tipo] || p.tipo}</td>
      ${!clienteId && html`<td data-titulo="Cliente">${p.cliente_nombre}${p.cliente_documento ? ' (' + p.cliente_documento + ')' : ''}</td>`}
      <td data-titulo="Qué se hizo">${p.resultado}</td></tr>`)}</tbody></table>`;
}

function Plan({ plan }) {
  return html`<div class="plan-borrado">
    <h3>Se borra</h3>
    ${plan.se_borra.length ? html`<ul class="se-borra">${plan.se_borra.map((t) => html`<li key=${t}>${t}</li>`)}</ul>` : html`<p class="tenue">Nada.</p>`}
    <h3>Se conserva, y por qué</h3>
    ${plan.se_conserva.length ? html`<ul class="se-conserva">${plan.se_conserva.map((t) => html`<li key=${t}>${t}</li>`)}</ul>` : html`<p class="tenue">Nada.</p>`}
  </div>`;
}

function Borrar({ id, nombre, plan, alBorrar }) {
  const [palabra, setPalabra] = useState('');
  const [error, setError] = useState('');
  const [enviando, setEnviando] = useState(false);
  const nada = plan.modo === 'nada';
  const enviar = async (e) => {
    e.preventDefault();
    setError(''); setEnviando(true);
    try {
      alBorrar(await api('POST', '/api/clientes/' + id + '/datos-personales/borrar', { confirmacion: palabra }));
    } catch (x) {
      if (x.estructurado) marco.rechazo(x);
      else setError(x.estado === 422 ? (x.campos.confirmacion || 'Revisá lo que escribiste.') : x.message);
    } finally {
      setEnviando(false);
    }
  };
  return html`<form class="formulario" onSubmit=${enviar} aria-label="Confirmar el borrado">
    <p>${nada ? 'No hay datos de ' + nombre + ' que se puedan borrar. Igual podés registrar que lo pidió y que se le respondió.'
      : 'El borrado no se puede deshacer.'}</p>
    <label for="dp-confirmacion">Para confirmar, escribí BORRAR</label>
    <input id="dp-confirmacion" value=${palabra} onInput=${(x) => setPalabra(x.currentTarget.value)} autocomplete="off"
      aria-invalid=${!!error} aria-describedby="dp-err-confirmacion" />
    <span id="dp-err-confirmacion" class="error" role="alert">${error}</span>
    <div class="botones"><button class="primario" disabled=${enviando}>${nada ? 'Registrar el pedido de borrado' : 'Borrar los datos de ' + nombre}</button></div>
  </form>`;
}

export default function DatosPersonales({ id }) {
  const [datos, setDatos] = useState(null);
  const [error, setError] = useState('');
  const [hecho, setHecho] = useState(null);
  const [version, setVersion] = useState(0);
  const [ronda, setRonda] = useState(0);  // a new erasure form after each erasure
  const cargar = () => api('GET', '/api/clientes/' + id + '/datos-personales').then((d) => { setDatos(d); setError(''); }).catch((e) => setError(e.message));
  useEffect(() => { cargar(); }, [id]);
  const otraVez = () => setVersion((v) => v + 1);
  if (error && !hecho) return html`<p><a href="#/clientes">← Clientes</a></p><p class="error" role="alert">${error}</p>`;
  if (!datos) return html`<p class="cargando">Cargando…</p>`;
  const { nombre, plan } = datos;
  const alBorrar = (r) => {
    setHecho(r);
    setRonda((n) => n + 1);
    marco.aviso(r.mensaje);
    // With the whole card gone there is nothing left to show but what was done.
    if (r.modo !== 'ficha') { cargar(); otraVez(); }
  };
  const base = '/api/clientes/' + id + '/datos-personales';
  return html`<section aria-labelledby="titulo-dp">
    <p><a href=${hecho && hecho.modo === 'ficha' ? '#/clientes' : '#/clientes/' + id}>← ${hecho && hecho.modo === 'ficha' ? 'Clientes' : nombre}</a></p>
    <h1 id="titulo-dp">Datos personales de ${nombre}</h1>
    <p class="tenue">Cuando un cliente pregunta qué datos suyos guarda el comercio, o pide que se borren (ley 25.326), se responde desde acá. Cada pedido queda registrado.</p>
    ${hecho && html`<div class="tarjeta listo resultado-borrado"><p role="status" class="guardado">${hecho.mensaje}</p>
      ${hecho.modo === 'ficha' && html`<p>La ficha ya no existe. La constancia del pedido queda en <a href="#/respaldo">Respaldo y datos</a>.</p>`}</div>`}
    ${!(hecho && hecho.modo === 'ficha') && html`
      <section class="tarjeta" aria-labelledby="titulo-dp-informe">
        <h2 id="titulo-dp-informe">Informe para entregarle</h2>
        <p>Un PDF con lo que se guarda de ${nombre}, para qué se usa, los comprobantes emitidos a su nombre, cuánto tiempo se conservan y sus derechos. Al generarlo queda registrado el pedido.</p>
        <${BotonesPdf} pdf=${base + '/pdf'} guardar=${base + '/guardar-pdf'} nombre=${'Datos personales - ' + nombre + '.pdf'} etiqueta="informe" alUsar=${otraVez} />
      </section>
      <section class="tarjeta" aria-labelledby="titulo-dp-borrar">
        <h2 id="titulo-dp-borrar">Borrar sus datos</h2>
        <${Plan} plan=${plan} />
        <${Borrar} key=${ronda} id=${id} nombre=${nombre} plan=${plan} alBorrar=${alBorrar} />
      </section>
      <section class="tarjeta" aria-labelledby="titulo-dp-pedidos">
        <h2 id="titulo-dp-pedidos">Pedidos de ${nombre}</h2>
        <${RegistroDePedidos} clienteId=${id} version=${version} />
      </section>`}
  </section>`;
}
