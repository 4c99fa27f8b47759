// The latest sales: re-print, PDF, and credit notes (total or partial) with their PDFs.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { html, api, marco, plata, leerNumero, centavos, colapsar, fechaTexto, plegar, Dialogo } from './comun.js';
import { BotonesPdf } from './documentos.js';
import { imprimirTicket } from './ticket.js';

const anchoTicket = () => Number(localStorage.getItem('tarvana.ancho_ticket')) || 80;

function NotaCredito({ venta, alEmitir, alCerrar }) {
  const [alcance, setAlcance] = useState(venta.notas_credito && venta.notas_credito.length ? 'parcial' : 'total');
  const [importe, setImporte] = useState('');
  const [motivo, setMotivo] = useState('');
  const [devolver, setDevolver] = useState(true);
  const [error, setError] = useState('');
  const [enviando, setEnviando] = useState(false);
  const emitir = async (e) => {
    e.preventDefault();
    if (enviando) return;
    const m = colapsar(motivo);
    if (m.length < 3) return setError('Escribí el motivo de la nota de crédito: va impreso en el comprobante.');
    const monto = leerNumero(importe);
    if (alcance === 'parcial') {
      if (!(centavos(monto) > 0)) return setError('El importe de la nota de crédito tiene que ser mayor que cero.');
      if (centavos(monto) > centavos(venta.disponible_nota_credito)) return setError('El importe supera lo que se puede acreditar de esta factura (' + plata(venta.disponible_nota_credito) + ').');
    }
    setError('');
    setEnviando(true);
    try {
      const cuerpo = { alcance, motivo: m, devolver_stock: alcance === 'total' && devolver };
      if (alcance === 'parcial') cuerpo.importe = monto;
      alEmitir(await api('POST', '/api/ventas/' + venta.id + '/notas-credito', cuerpo));
    } catch (x) {
      if (x.estructurado && x.estado !== 502) { marco.rechazo(x); alCerrar(); } else setError(x.estructurado ? x.detalle.motivo + ' ' + x.detalle.accion : x.message);
    } finally {
      setEnviando(false);
    }
  };
  return html`<${Dialogo} titulo=${'Nota de crédito sobre ' + venta.numero} etiqueta="titulo-nc" alCerrar=${alCerrar}>
    <form class="formulario" onSubmit=${emitir}>
      <p>Factura de ${plata(venta.total)} a ${venta.cliente}. Se puede acreditar hasta ${plata(venta.disponible_nota_credito)}.</p>
      <fieldset class="en-linea"><legend>Alcance</legend>
        <label><input type="radio" name="alcance" checked=${alcance === 'total'} onChange=${() => setAlcance('total')} /> Total (anula la factura)</label>
        <label><input type="radio" name="alcance" checked=${alcance === 'parcial'} onChange=${() => setAlcance('parcial')} /> Parcial</label>
      </fieldset>
      ${alcance === 'parcial' && html`<label for="nc-importe">Importe</label><input id="nc-importe" inputmode="decimal" value=${importe} onInput=${(e) => setImporte(e.currentTarget.value)} />`}
      ${alcance === 'total' && html`<label class="en-linea"><input type="checkbox" checked=${devolver} onChange=${(e) => setDevolver(e.currentTarget.checked)} /> Devolver los productos al stock</label>`}
      <label for="nc-motivo">Motivo (va impreso)</label>
      <input id="nc-motivo" value=${motivo} maxlength="200" onInput=${(e) => setMotivo(e.currentTarget.value)} />
      <p class="error" role="alert">${error}</p>
      <div class="botones"><button class="primario" disabled=${enviando}>${enviando ? 'Pidiendo autorización a ARCA…' : 'Emitir nota de crédito'}</button>
        <button type="button" onClick=${alCerrar}>Cancelar</button></div>
    </form></${Dialogo}>`;
}

function Notas({ venta }) {
  if (!venta.notas_credito || !venta.notas_credito.length) return null;
  return html`<ul class="notas">${venta.notas_credito.map((n) => html`<li key=${n.id}>
    Nota de crédito ${n.numero} (${n.alcance}) por ${plata(n.importe)}: ${n.motivo}
    <${BotonesPdf} pdf=${'/api/notas-credito/' + n.id + '/pdf'} guardar=${'/api/notas-credito/' + n.id + '/guardar-pdf'}
      abrir=${'/api/notas-credito/' + n.id + '/abrir-pdf'} nombre=${'Nota de Credito ' + n.numero + '.pdf'} etiqueta="nota de crédito" /></li>`)}</ul>`;
}

export default function Ventas() {
  const [ventas, setVentas] = useState(null);
  const [error, setError] = useState('');
  const [texto, setTexto] = useState('');
  const [nota, setNota] = useState(null);
  const [emitida, setEmitida] = useState(null);
  const cargar = () => api('GET', '/api/ventas').then((v) => { setVentas(v); setError(''); })
    .catch((e) => setError(e.estado === 404 ? 'La lista de ventas todavía no está disponible en esta versión del programa.' : e.message));
  useEffect(() => { cargar(); }, []);
  const vista = useMemo(() => {
    const t = plegar(texto.trim());
    return !t ? ventas || [] : (ventas || []).filter((v) => plegar(v.cliente + ' ' + v.numero).includes(t));
  }, [ventas, texto]);
  const reimprimir = async (v) => {
    try { imprimirTicket(await api('GET', '/api/ventas/' + v.id + '/comprobante'), anchoTicket()); } catch (e) { setError(e.message); }
  };
  return html`<section aria-labelledby="titulo-ventas">
    <h1 id="titulo-ventas">Ventas</h1>
    <div class="herramientas"><div class="crece"><label for="buscar-venta">Buscar por cliente o número</label>
      <input id="buscar-venta" type="search" value=${texto} onInput=${(e) => setTexto(e.currentTarget.value)} /></div></div>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${emitida && html`<div class="tarjeta" role="status"><p><strong>${emitida.mensaje}:</strong> ${emitida.nota.numero} por ${plata(emitida.nota.importe)}, CAE ${emitida.nota.cae}.
      ${emitida.cuenta ? ' Cuenta corriente: ' + emitida.cuenta.estado_texto + '.' : ''}</p>
      <${BotonesPdf} pdf=${'/api/notas-credito/' + emitida.nota.id + '/pdf'} guardar=${'/api/notas-credito/' + emitida.nota.id + '/guardar-pdf'}
        abrir=${'/api/notas-credito/' + emitida.nota.id + '/abrir-pdf'} nombre=${'Nota de Credito ' + emitida.nota.numero + '.pdf'} etiqueta="nota de crédito" /></div>`}
    ${ventas && html`<table class="tabla-tarjetas"><thead><tr><th scope="col">Fecha</th><th scope="col">Factura</th><th scope="col">Cliente</th>
      <th scope="col">Condición</th><th scope="col" class="num">Total</th><th scope="col">Documentos</th></tr></thead>
      <tbody>${vista.map((v) => html`<tr key=${v.id}>
        <td data-titulo="Fecha">${fechaTexto(v.fecha, true)}</td>
        <td data-titulo="Factura">${v.numero}${v.anulada ? html` <span class="etiqueta-estado">Anulada</span>` : ''}</td>
        <td data-titulo="Cliente">${v.cliente}</td>
        <td data-titulo="Condición">${v.condicion_pago === 'cuenta_corriente' ? 'Cuenta corriente' : 'Contado'}</td>
        <td data-titulo="Total" class="num">${plata(v.total)}${v.total_neto !== v.total ? html`<br /><span class="tenue">neto ${plata(v.total_neto)}</span>` : ''}</td>
        <td><span class="en-linea"><button onClick=${() => reimprimir(v)} aria-label=${'Imprimir ticket de ' + v.numero}>Ticket</button>
          <${BotonesPdf} pdf=${'/api/ventas/' + v.id + '/pdf'} guardar=${'/api/ventas/' + v.id + '/guardar-pdf'} abrir=${'/api/ventas/' + v.id + '/abrir-pdf'}
            nombre=${'Factura ' + v.numero + '.pdf'} etiqueta="factura" />
          ${v.admite_nota_credito && !v.anulada && html`<button onClick=${() => setNota(v)} aria-label=${'Nota de crédito sobre ' + v.numero}>Nota de crédito</button>`}</span>
          <${Notas} venta=${v} /></td></tr>`)}</tbody></table>
      ${ventas.length === 0 && html`<p class="vacio">Todavía no hay ventas.</p>`}`}
    ${nota && html`<${NotaCredito} venta=${nota} alCerrar=${() => setNota(null)} alEmitir=${(r) => { setNota(null); setEmitida(r); cargar(); }} />`}
  </section>`;
}
