// Current accounts: every account with totals, one customer's account and statement by dates,
// receipts with a live preview of what the amount pays, voiding with a reason, PDFs.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, api, marco, plata, leerNumero, centavos, fechaTexto, Dialogo } from './comun.js';
import { BotonesPdf } from './documentos.js';

function Recibo({ clienteId, medios, alEmitir }) {
  const [importe, setImporte] = useState('');
  const [medio, setMedio] = useState('efectivo');
  const [observaciones, setObservaciones] = useState('');
  const [vista, setVista] = useState(null);
  const [error, setError] = useState('');
  const [enviando, setEnviando] = useState(false);
  const turno = useRef(0);
  const monto = leerNumero(importe);
  // The preview runs the same engine as the real receipt, rolled back; the last answer wins.
  useEffect(() => {
    setVista(null);
    if (!(centavos(monto) > 0)) return;
    const n = ++turno.current;
    const t = setTimeout(() => {
      api('POST', '/api/clientes/' + clienteId + '/recibos/simular', { importe: monto, medio_pago: medio })
        .then((r) => { if (n === turno.current) { setVista(r); setError(''); } })
        .catch((e) => { if (n === turno.current) setError(e.message); });
    }, 150);
    return () => clearTimeout(t);
  }, [importe, medio]);
  const emitir = async (e) => {
    e.preventDefault();
    if (enviando) return;
    if (!(centavos(monto) > 0)) return setError('El importe del recibo tiene que ser mayor que cero.');
    setEnviando(true);
    try {
      const r = await api('POST', '/api/clientes/' + clienteId + '/recibos', { importe: monto, medio_pago: medio, observaciones });
      setImporte(''); setObservaciones(''); setVista(null);
      alEmitir(r);
    } catch (x) {
      setError(x.message);
    } finally {
      setEnviando(false);
    }
  };
  return html`<form class="tarjeta formulario" onSubmit=${emitir} aria-labelledby="titulo-recibo">
    <h2 id="titulo-recibo">Registrar un pago</h2>
    <label for="rec-importe">Importe</label>
    <input id="rec-importe" inputmode="decimal" autocomplete="off" value=${importe} onInput=${(e) => setImporte(e.currentTarget.value)} />
    <label for="rec-medio">Medio de pago</label>
    <select id="rec-medio" value=${medio} onChange=${(e) => setMedio(e.currentTarget.value)}>
      ${medios.map((m) => html`<option key=${m.id} value=${m.id}>${m.nombre}</option>`)}</select>
    <label for="rec-obs">Observaciones</label>
    <input id="rec-obs" value=${observaciones} onInput=${(e) => setObservaciones(e.currentTarget.value)} />
    ${vista && html`<div class="simulacion" role="status" aria-live="polite">
      <p>Recibo ${vista.numero} por ${plata(vista.importe)}:</p>
      <ul>${vista.aplicaciones.map((a, i) => html`<li key=${i}>${a.comprobante}: ${plata(a.aplicado)}${a.cancela ? ' (la cancela)' : ' (quedan ' + plata(a.saldo_restante) + ')'}</li>`)}</ul>
      ${vista.a_favor > 0 && html`<p>Quedan ${plata(vista.a_favor)} a favor del cliente.</p>`}
      <p>Después: ${vista.cuenta_despues.estado_texto}${vista.cuenta_despues.deuda > 0 ? ', debe ' + plata(vista.cuenta_despues.deuda) : ''}.</p></div>`}
    <p class="error" role="alert">${error}</p>
    <div class="botones"><button class="primario" disabled=${enviando}>Emitir recibo</button></div>
  </form>`;
}

function Anular({ recibo, alAnular, alCerrar }) {
  const [motivo, setMotivo] = useState('');
  const [error, setError] = useState('');
  const anular = async (e) => {
    e.preventDefault();
    if (!motivo.trim()) return setError('Indicá el motivo de la anulación: queda registrado en el recibo.');
    try { alAnular(await api('POST', '/api/recibos/' + recibo.recibo_id + '/anular', { motivo: motivo.trim() })); } catch (x) { setError(x.message); }
  };
  return html`<${Dialogo} titulo=${'Anular el recibo ' + recibo.numero} etiqueta="titulo-anular" alCerrar=${alCerrar}>
    <form class="formulario" onSubmit=${anular}>
      <label for="anular-motivo">Motivo</label><input id="anular-motivo" autofocus value=${motivo} onInput=${(e) => setMotivo(e.currentTarget.value)} />
      <p class="error" role="alert">${error}</p>
      <div class="botones"><button class="primario">Anular</button><button type="button" onClick=${alCerrar}>Cancelar</button></div>
    </form></${Dialogo}>`;
}

function Cuenta({ id, config }) {
  const [desde, setDesde] = useState('');
  const [hasta, setHasta] = useState('');
  const [datos, setDatos] = useState(null);
  const [error, setError] = useState('');
  const [aviso, setAviso] = useState(null);
  const [anulando, setAnulando] = useState(null);
  const consulta = () => {
    const q = new URLSearchParams();
    if (desde) q.set('desde', desde);
    if (hasta) q.set('hasta', hasta);
    const s = q.toString();
    return s ? '?' + s : '';
  };
  const cargar = () => api('GET', '/api/clientes/' + id + '/cuenta' + consulta()).then((d) => { setDatos(d); setError(''); }).catch((e) => setError(e.message));
  useEffect(() => { cargar(); }, [id, desde, hasta]);
  if (!datos) return error ? html`<p class="error" role="alert">${error}</p>` : html`<p class="cargando">Cargando…</p>`;
  const c = datos.cliente;
  const q = consulta();
  const resumen = '/api/clientes/' + id + '/resumen';
  return html`<section aria-labelledby="titulo-cuenta">
    <p><a href="#/cuentas">← Cuentas corrientes</a></p>
    <h1 id="titulo-cuenta">Cuenta de ${c.nombre}</h1>
    <p class=${'estado-' + datos.estado}>${datos.estado_texto}${datos.deuda > 0 ? ': debe ' + plata(datos.deuda) : ''}${datos.saldo_a_favor > 0 ? ': a favor ' + plata(datos.saldo_a_favor) : ''}</p>
    ${aviso && html`<p class="tarjeta" role="status">${aviso.mensaje}${aviso.aviso ? ' ' + aviso.aviso : ''}
      ${aviso.recibo && html` <${BotonesPdf} pdf=${'/api/recibos/' + aviso.recibo.recibo_id + '/pdf'} guardar=${'/api/recibos/' + aviso.recibo.recibo_id + '/guardar-pdf'}
        abrir=${'/api/recibos/' + aviso.recibo.recibo_id + '/abrir-pdf'} nombre=${'Recibo X ' + aviso.recibo.numero + '.pdf'} etiqueta="recibo" />`}</p>`}
    <div class="dos-columnas">
      <div>
        <div class="herramientas">
          <div><label for="cta-desde">Desde</label><input id="cta-desde" type="date" value=${desde} onChange=${(e) => setDesde(e.currentTarget.value)} /></div>
          <div><label for="cta-hasta">Hasta</label><input id="cta-hasta" type="date" value=${hasta} onChange=${(e) => setHasta(e.currentTarget.value)} /></div>
          <${BotonesPdf} pdf=${resumen + '/pdf' + q} guardar=${resumen + '/guardar-pdf' + q} abrir=${resumen + '/abrir-pdf' + q}
            nombre=${'Resumen de cuenta ' + c.nombre + '.pdf'} etiqueta="resumen" />
        </div>
        ${error && html`<p class="error" role="alert">${error}</p>`}
        <table class="tabla-tarjetas" aria-label="Movimientos"><thead><tr><th scope="col">Fecha</th><th scope="col">Detalle</th><th scope="col" class="num">Debe</th><th scope="col" class="num">Haber</th><th scope="col" class="num">Saldo</th></tr></thead>
          <tbody>${datos.desde && html`<tr><td data-titulo="Fecha">${fechaTexto(datos.desde)}</td><td data-titulo="Detalle">Saldo anterior</td><td></td><td></td><td data-titulo="Saldo" class="num">${plata(datos.saldo_anterior)}</td></tr>`}
          ${datos.movimientos.map((m, i) => html`<tr key=${i}><td data-titulo="Fecha">${fechaTexto(m.fecha)}</td><td data-titulo="Detalle">${m.detalle}</td>
            <td data-titulo="Debe" class="num">${m.debe ? plata(m.debe) : ''}</td><td data-titulo="Haber" class="num">${m.haber ? plata(m.haber) : ''}</td><td data-titulo="Saldo" class="num">${plata(m.saldo)}</td></tr>`)}</tbody></table>
        <h2>Recibos</h2>
        <ul class="recibos">${datos.recibos.map((r) => html`<li key=${r.recibo_id}>
          Recibo ${r.numero} · ${fechaTexto(r.fecha)} · ${plata(r.importe)} · ${r.medio_pago} · <span class="etiqueta-estado">${r.estado_texto}</span>
          ${r.motivo_anulacion && html` <span class="tenue">(${r.motivo_anulacion})</span>`}
          <${BotonesPdf} pdf=${'/api/recibos/' + r.recibo_id + '/pdf'} guardar=${'/api/recibos/' + r.recibo_id + '/guardar-pdf'} abrir=${'/api/recibos/' + r.recibo_id + '/abrir-pdf'}
            nombre=${'Recibo X ' + r.numero + '.pdf'} etiqueta="recibo" />
          ${r.estado !== 'anulado' && html`<button onClick=${() => setAnulando(r)}>Anular</button>`}</li>`)}</ul>
      </div>
      <div>
        <${Recibo} clienteId=${id} medios=${(config && config.medios_pago) || [{ id: 'efectivo', nombre: 'Efectivo' }]} alEmitir=${(r) => { setAviso(r); cargar(); }} />
        ${datos.pendientes.length > 0 && html`<section class="tarjeta" aria-labelledby="titulo-pendientes"><h2 id="titulo-pendientes">Facturas pendientes</h2>
          <ul>${datos.pendientes.map((f) => html`<li key=${f.venta_id}>${f.numero} · ${fechaTexto(f.fecha)} · debe ${plata(f.saldo)} de ${plata(f.total)} (${f.antiguedad_dias} días)</li>`)}</ul></section>`}
      </div>
    </div>
    ${anulando && html`<${Anular} recibo=${anulando} alCerrar=${() => setAnulando(null)} alAnular=${(r) => { setAnulando(null); setAviso(r); cargar(); }} />`}
  </section>`;
}

export default function Cuentas({ ruta, config }) {
  const id = ruta.partes[0];
  const [datos, setDatos] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!id) api('GET', '/api/cuentas-corrientes').then(setDatos)
      .catch((e) => setError(e.estado === 404 ? 'Las cuentas corrientes todavía no están disponibles en esta versión del programa.' : e.message));
  }, [id]);
  if (id) return html`<${Cuenta} id=${id} config=${config} />`;
  return html`<section aria-labelledby="titulo-cuentas">
    <h1 id="titulo-cuentas">Cuentas corrientes</h1>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${datos && html`<p>Deuda total <strong>${plata(datos.deuda_total)}</strong> · ${datos.deudores} deudores · a favor ${plata(datos.saldo_a_favor_total)}</p>
      <table class="tabla-tarjetas"><thead><tr><th scope="col">Cliente</th><th scope="col">Estado</th><th scope="col" class="num">Debe</th><th scope="col" class="num">A favor</th><th scope="col">Pendientes</th></tr></thead>
        <tbody>${datos.clientes.map((c) => html`<tr key=${c.cliente_id}><td data-titulo="Cliente"><a href=${'#/cuentas/' + c.cliente_id}>${c.nombre}</a></td>
          <td data-titulo="Estado" class=${'estado-' + c.estado}>${c.estado_texto}</td><td data-titulo="Debe" class="num">${plata(c.deuda)}</td>
          <td data-titulo="A favor" class="num">${plata(c.saldo_a_favor)}</td>
          <td data-titulo="Pendientes">${c.facturas_pendientes}${c.deuda_mas_antigua_dias != null ? ' (la más vieja, ' + c.deuda_mas_antigua_dias + ' días)' : ''}</td></tr>`)}</tbody></table>
      ${datos.clientes.length === 0 && html`<p class="vacio">Ningún cliente tiene cuenta corriente todavía.</p>`}`}
  </section>`;
}
