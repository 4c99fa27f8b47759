// The till. Keyboard first: one search/scan field gets every printable key typed outside
// another field (scanners type fast and end with Enter), F-keys for the rest. The basket lives
// in local storage too, so closing the window never loses it, not even while ARCA authorises.
import { useEffect, useMemo, useRef, useState, useCallback } from 'preact/hooks';
import {
  html, api, marco, plata, cifra, redondear2, centavos, leerNumero, leerGramos, plegar, colapsar,
  soloDigitos, cuitValido, formatearCuit, cantidadTexto, Dialogo,
} from './comun.js';
import { indexar, buscar } from './buscar.js';
import { BotonesPdf } from './documentos.js';
import { imprimirTicket, ANCHOS } from './ticket.js';

const CLAVE_VENTA = 'tarvana.venta';
const CLAVE_ANCHO = 'tarvana.ancho_ticket';
const PASO_PESO = 100;  // grams for +/- on a product sold by weight
const RAFAGA_MS = 50;      // keys closer than this come from a scanner, not a person
const RAFAGA_MINIMA = 6;   // shortest code taken as a scan
const RESULTADOS = 30;     // rows of matches drawn per keystroke

const ventaVacia = () => ({ lineas: [], cliente: null, condicion: 'contado', bonificaciones: [], cobrando: null });

function leerVenta() {
  try {
    const v = JSON.parse(localStorage.getItem(CLAVE_VENTA) || 'null');
    if (v && Array.isArray(v.lineas)) return { ...ventaVacia(), ...v };
  } catch (e) { /* a damaged copy starts a new sale */ }
  return ventaVacia();
}

const guardarVenta = (v) => localStorage.setItem(CLAVE_VENTA, JSON.stringify(v));

export const subtotalLinea = (l) => (l.unidad === 'g' ? (l.precio * l.cantidad) / 100 : l.precio * l.cantidad);

// The same arithmetic and checks as the service, so the screen shows the total it will charge
// and refuses what it would refuse.
export function calcular(venta) {
  const subtotal = redondear2(venta.lineas.reduce((a, l) => a + subtotalLinea(l), 0));
  const bonificaciones = venta.bonificaciones.map((b) => ({
    ...b,
    importe: b.tipo === 'porcentaje' ? redondear2((subtotal * b.valor) / 100) : redondear2(b.valor),
  }));
  const descuento = bonificaciones.reduce((a, b) => a + centavos(b.importe), 0) / 100;
  const total = redondear2(subtotal - descuento);
  return { subtotal, bonificaciones, total };
}

export function errorBonificacion(b, subtotal, otras = []) {
  const motivo = colapsar(b.motivo);
  if (motivo.length < 3 || motivo.length > 80) return 'Cada bonificación necesita un motivo (de 3 a 80 letras): es lo que se lee en la factura.';
  if (b.tipo !== 'porcentaje' && b.tipo !== 'monto') return 'La bonificación es un porcentaje o un monto en pesos.';
  if (!(b.valor > 0)) return 'La bonificación «' + motivo + '» tiene que ser mayor que cero.';
  if (b.tipo === 'porcentaje' && b.valor >= 100) return 'La bonificación «' + motivo + '» no puede ser del 100 % o más.';
  const importe = (x) => (x.tipo === 'porcentaje' ? redondear2((subtotal * x.valor) / 100) : redondear2(x.valor));
  const suma = [...otras, b].reduce((a, x) => a + centavos(importe(x)), 0);
  if (redondear2(subtotal - suma / 100) <= 0) return 'Las bonificaciones no pueden igualar ni superar el subtotal de la compra: ARCA no autoriza una factura en cero.';
  return '';
}

const sinIdentificar = (c) => !c || !Number(soloDigitos(c.numero_documento)) || Number(c.tipo_documento) === 99;
const topeTexto = (t) => Math.round(t).toString().replace(/\B(?=(\d{3})+(?!\d))/g, '.');
const esEditable = (el) => el && (el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName));
const titulo = (t) => String(t || '').toLowerCase().replace(/(^|\s)\S/g, (x) => x.toUpperCase()).replace(/\bDe\b/g, 'de');
const fechaVto = (v) => { const s = String(v || ''); return /^\d{8}$/.test(s) ? s.slice(6) + '/' + s.slice(4, 6) + '/' + s.slice(0, 4) : s; };

function precioTexto(p) {
  if (p.unidad === 'g') return plata(p.precio) + ' / 100 g · ' + plata(p.precio * 10) + ' / kg';
  return plata(p.precio);
}

function stockTexto(p) {
  return p.unidad === 'g' ? cantidadTexto(p.cantidad_stock, 'g') : cifra(p.cantidad_stock);
}

// ---- panels ----

function PanelPeso({ producto, alAceptar, alCancelar }) {
  const [texto, setTexto] = useState('');
  const gramos = leerGramos(texto);
  const valido = Number.isFinite(gramos) && gramos > 0;
  const aceptar = (e) => {
    e.preventDefault();
    if (valido) alAceptar(gramos);
  };
  return html`<${Dialogo} titulo=${'Peso de ' + producto.nombre} etiqueta="titulo-peso" alCerrar=${alCancelar}>
    <form onSubmit=${aceptar}>
      <p>${precioTexto(producto)}</p>
      <label for="peso">Peso (en gramos, o con «kg»: 0,25 kg)</label>
      <input id="peso" autofocus autocomplete="off" inputmode="decimal" value=${texto} onInput=${(e) => setTexto(e.currentTarget.value)} />
      <p class="vista-previa" aria-live="polite">${valido ? cantidadTexto(gramos, 'g') + ' = ' + plata(subtotalLinea({ ...producto, cantidad: gramos })) : ' '}</p>
      <div class="botones"><button class="primario" disabled=${!valido}>Agregar</button><button type="button" onClick=${alCancelar}>Cancelar</button></div>
    </form></${Dialogo}>`;
}

function PanelDescuento({ venta, subtotal, alCambiar, alCerrar }) {
  const [motivo, setMotivo] = useState('');
  const [tipo, setTipo] = useState('porcentaje');
  const [valor, setValor] = useState('');
  const [error, setError] = useState('');
  const agregar = (e) => {
    e.preventDefault();
    const b = { motivo: colapsar(motivo), tipo, valor: leerNumero(valor) };
    const err = errorBonificacion(b, subtotal, venta.bonificaciones);
    if (err) return setError(err);
    alCambiar([...venta.bonificaciones, b]);
    setMotivo(''); setValor(''); setError('');
  };
  const { bonificaciones } = calcular(venta);
  return html`<${Dialogo} titulo="Bonificación" etiqueta="titulo-descuento" alCerrar=${alCerrar}>
    <form onSubmit=${agregar} class="formulario">
      <label for="motivo-bonif">Motivo (sale impreso en la factura)</label>
      <input id="motivo-bonif" autofocus value=${motivo} maxlength="120" onInput=${(e) => setMotivo(e.currentTarget.value)} aria-describedby="error-bonif" />
      <fieldset class="en-linea"><legend>Tipo</legend>
        <label><input type="radio" name="tipo-bonif" checked=${tipo === 'porcentaje'} onChange=${() => setTipo('porcentaje')} /> Porcentaje</label>
        <label><input type="radio" name="tipo-bonif" checked=${tipo === 'monto'} onChange=${() => setTipo('monto')} /> Monto en pesos</label>
      </fieldset>
      <label for="valor-bonif">${tipo === 'porcentaje' ? 'Porcentaje' : 'Monto'}</label>
      <input id="valor-bonif" inputmode="decimal" value=${valor} onInput=${(e) => setValor(e.currentTarget.value)} aria-describedby="error-bonif" />
      <p id="error-bonif" class="error" role="alert">${error}</p>
      <div class="botones"><button class="primario">Agregar bonificación</button><button type="button" onClick=${alCerrar}>Listo</button></div>
    </form>
    ${bonificaciones.length > 0 && html`<ul class="lista-bonif">${bonificaciones.map((b, i) => html`<li key=${i}>
      ${b.motivo} ${b.tipo === 'porcentaje' ? '(' + cifra(b.valor, 2) + ' %)' : ''}: -${plata(b.importe)}
      <button type="button" onClick=${() => alCambiar(venta.bonificaciones.filter((_, k) => k !== i))}>Quitar</button></li>`)}</ul>`}
  </${Dialogo}>`;
}

const CONDICIONES_IVA = [
  { id: 6, desc: 'Responsable Monotributo' }, { id: 1, desc: 'IVA Responsable Inscripto' }, { id: 13, desc: 'Monotributista Social' },
  { id: 4, desc: 'IVA Sujeto Exento' }, { id: 5, desc: 'Consumidor Final' }, { id: 7, desc: 'Sujeto No Categorizado' },
];

function FormularioCliente({ inicial, alGuardar, alCancelar }) {
  const [c, setC] = useState({ nombre: '', tipo_documento: 96, numero_documento: '', domicilio: '', condicion_iva_id: 5, ...inicial });
  const [condiciones, setCondiciones] = useState(CONDICIONES_IVA);
  const [errores, setErrores] = useState({});
  const [error, setError] = useState('');
  useEffect(() => { api('GET', '/api/condiciones-iva').then((l) => Array.isArray(l) && l.length && setCondiciones(l)).catch(() => {}); }, []);
  const campo = (k) => (e) => setC({ ...c, [k]: e.currentTarget.value });
  const guardar = async (e) => {
    e.preventDefault();
    if (!colapsar(c.nombre)) return setErrores({ nombre: 'Escribí el nombre.' });
    const cond = condiciones.find((x) => String(x.id) === String(c.condicion_iva_id)) || CONDICIONES_IVA[4];
    try {
      const r = await api('POST', '/api/clientes', {
        nombre: colapsar(c.nombre), tipo_documento: Number(c.tipo_documento), numero_documento: soloDigitos(c.numero_documento),
        domicilio: colapsar(c.domicilio), condicion_iva_id: Number(cond.id), condicion_iva_desc: cond.desc,
      });
      alGuardar(r);
    } catch (err) {
      setErrores(err.campos);
      setError(err.estado === 422 ? 'Revisá los datos marcados.' : err.message);
    }
  };
  return html`<form class="formulario" onSubmit=${guardar} aria-label="Cliente nuevo">
    <label for="cli-nombre">Nombre o razón social</label>
    <input id="cli-nombre" autofocus value=${c.nombre} onInput=${campo('nombre')} aria-invalid=${!!errores.nombre} />
    ${errores.nombre && html`<span class="error">${errores.nombre}</span>`}
    <label for="cli-tipo">Documento</label>
    <span class="en-linea">
      <select id="cli-tipo" value=${c.tipo_documento} onChange=${campo('tipo_documento')} aria-label="Tipo de documento">
        <option value="80">CUIT</option><option value="86">CUIL</option><option value="96">DNI</option>
      </select>
      <input id="cli-doc" aria-label="Número de documento" inputmode="numeric" value=${c.numero_documento} onInput=${campo('numero_documento')} />
    </span>
    ${errores.numero_documento && html`<span class="error">${errores.numero_documento}</span>`}
    <label for="cli-dom">Domicilio</label>
    <input id="cli-dom" value=${c.domicilio} onInput=${campo('domicilio')} />
    <label for="cli-iva">Condición frente al IVA</label>
    <select id="cli-iva" value=${c.condicion_iva_id} onChange=${campo('condicion_iva_id')}>
      ${condiciones.map((x) => html`<option key=${x.id} value=${x.id}>${x.desc}</option>`)}
    </select>
    <p class="error" role="alert">${error}</p>
    <div class="botones"><button class="primario">Guardar y elegir</button><button type="button" onClick=${alCancelar}>Cancelar</button></div>
  </form>`;
}

function PanelComprador({ clientes, motivo, alElegir, alCerrar, alNuevoCliente }) {
  const [texto, setTexto] = useState('');
  const [sel, setSel] = useState(0);
  const [padron, setPadron] = useState(null);
  const [manual, setManual] = useState(null);
  const [error, setError] = useState('');
  const [buscando, setBuscando] = useState(false);
  const indice = useMemo(() => indexar(clientes, (c) => [c.numero_documento || '', c.nombre, formatearCuit(c.numero_documento)]), [clientes]);
  const digitos = soloDigitos(texto);
  const resultados = useMemo(() => {
    if (!texto.trim()) return clientes.slice(0, 8);
    const porDoc = digitos.length >= 3 ? clientes.filter((c) => soloDigitos(c.numero_documento).includes(digitos)) : [];
    const porTexto = buscar(indice, texto, 20);
    return [...new Set([...porDoc, ...porTexto])].slice(0, 20);
  }, [texto, indice]);
  const opciones = [null, ...resultados];
  const enAgenda = digitos.length === 11 && clientes.some((c) => soloDigitos(c.numero_documento) === digitos);
  const ofrecerPadron = digitos.length === 11 && !enAgenda;

  const consultarPadron = async () => {
    setError(''); setPadron(null);
    if (!cuitValido(digitos)) return setError('El número ' + digitos + ' no es un CUIT/CUIL válido. Revisá si hay un dígito mal.');
    setBuscando(true);
    try {
      setPadron(await api('GET', '/api/padron/' + digitos));
    } catch (e) {
      if (e.estructurado) {
        marco.rechazo(e);
        if (e.detalle.paso === 'padron') setManual({ tipo_documento: 80, numero_documento: digitos });
      } else setError(e.message);
    } finally {
      setBuscando(false);
    }
  };
  const agregarDelPadron = async () => {
    try {
      const r = await api('POST', '/api/clientes', {
        nombre: padron.nombre, tipo_documento: padron.tipo_documento, numero_documento: padron.numero_documento,
        domicilio: padron.domicilio || '', condicion_iva_id: padron.condicion_iva_id, condicion_iva_desc: padron.condicion_iva_desc,
      });
      alNuevoCliente(r);
    } catch (e) { setError(e.message); }
  };
  const teclas = (e) => {
    if (e.key === 'ArrowDown') { e.preventDefault(); setSel(Math.min(sel + 1, opciones.length - 1)); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); setSel(Math.max(sel - 1, 0)); }
    else if (e.key === 'Enter') {
      e.preventDefault();
      if (ofrecerPadron && resultados.length === 0) consultarPadron();
      else alElegir(opciones[Math.min(sel, opciones.length - 1)]);
    }
  };
  if (manual) return html`<${Dialogo} titulo="Cliente nuevo" etiqueta="titulo-comprador" alCerrar=${alCerrar}>
    <${FormularioCliente} inicial=${manual} alGuardar=${alNuevoCliente} alCancelar=${() => setManual(null)} /></${Dialogo}>`;
  return html`<${Dialogo} titulo="Comprador" etiqueta="titulo-comprador" alCerrar=${alCerrar}>
    ${motivo && html`<p class="advertencia" role="alert">${motivo}</p>`}
    <label for="buscar-cliente">Buscá por nombre, DNI o CUIT</label>
    <input id="buscar-cliente" autofocus autocomplete="off" value=${texto} onKeyDown=${teclas}
      onInput=${(e) => { setTexto(e.currentTarget.value); setSel(0); setPadron(null); setError(''); }}
      role="combobox" aria-expanded="true" aria-controls="lista-clientes" aria-activedescendant=${'opcion-cliente-' + sel} />
    <ul id="lista-clientes" role="listbox" class="resultados" aria-label="Clientes">
      ${opciones.map((c, i) => html`<li key=${c ? c.id : 'cf'} id=${'opcion-cliente-' + i} role="option" aria-selected=${i === sel}
        class=${i === sel ? 'elegido' : ''} onClick=${() => alElegir(c)}>
        ${c ? html`<strong>${c.nombre}</strong> <span class="tenue">${c.numero_documento ? formatearCuit(c.numero_documento) : 'sin documento'}</span>` : 'Consumidor Final (sin identificar)'}</li>`)}
    </ul>
    ${ofrecerPadron && html`<p>El ${formatearCuit(digitos)} no está en tu agenda.
      <button type="button" onClick=${consultarPadron} disabled=${buscando}>${buscando ? 'Buscando en ARCA…' : 'Buscar en ARCA'}</button></p>`}
    ${padron && html`<div class="tarjeta padron" aria-label="Datos de ARCA">
      <p><strong>${padron.nombre || '(sin nombre)'}</strong> · ${formatearCuit(padron.numero_documento)}</p>
      <p>${padron.condicion_iva_desc}${padron.domicilio ? ' · ' + padron.domicilio : ''}</p>
      ${padron.aviso && html`<p class="advertencia">${padron.aviso}</p>`}
      <button class="primario" type="button" onClick=${agregarDelPadron}>Agregar a la agenda y elegir</button></div>`}
    <p class="error" role="alert">${error}</p>
    <div class="botones"><button type="button" onClick=${() => setManual({ numero_documento: digitos, tipo_documento: digitos.length === 11 ? 80 : 96 })}>Cliente nuevo a mano</button>
      <button type="button" onClick=${alCerrar}>Cerrar</button></div>
  </${Dialogo}>`;
}

function PanelConfirmar({ venta, total, alCobrar, alCerrar }) {
  const [paga, setPaga] = useState('');
  const monto = leerNumero(paga);
  const vuelto = Number.isFinite(monto) ? redondear2(monto - total) : null;
  const cobrar = (e) => { e.preventDefault(); alCobrar(); };
  return html`<${Dialogo} titulo=${'Cobrar ' + plata(total)} etiqueta="titulo-confirmar" alCerrar=${alCerrar}>
    <form onSubmit=${cobrar}>
      <p>${venta.cliente ? venta.cliente.nombre : 'Consumidor Final'} · ${venta.condicion === 'contado' ? 'Contado' : 'Cuenta corriente'}</p>
      ${venta.condicion === 'contado' && html`<label for="paga-con">Paga con (opcional)</label>
        <input id="paga-con" autofocus inputmode="decimal" autocomplete="off" value=${paga} onInput=${(e) => setPaga(e.currentTarget.value)} />
        <p class="vuelto" aria-live="polite">${vuelto !== null ? (vuelto >= 0 ? 'Vuelto: ' + plata(vuelto) : 'Faltan ' + plata(-vuelto)) : ' '}</p>`}
      <div class="botones"><button class="primario" autofocus=${venta.condicion !== 'contado'}>Cobrar y facturar (Enter)</button><button type="button" onClick=${alCerrar}>Volver (Esc)</button></div>
    </form></${Dialogo}>`;
}

function Resultado({ r, alNueva }) {
  const [ancho, setAncho] = useState(() => Number(localStorage.getItem(CLAVE_ANCHO)) || 80);
  const c = r.comprobante || {};
  const nuevaRef = useRef();
  useEffect(() => { nuevaRef.current && nuevaRef.current.focus(); }, []);
  const cambiarAncho = (e) => { const v = Number(e.currentTarget.value); setAncho(v); localStorage.setItem(CLAVE_ANCHO, String(v)); };
  const nombre = titulo(c.tipo_nombre) + ' ' + (c.numero || '') + '.pdf';
  return html`<section class="resultado tarjeta" aria-labelledby="titulo-resultado">
    <h2 id="titulo-resultado">${titulo(c.tipo_nombre || 'Factura')} ${c.numero}</h2>
    <p class="total-grande">${plata(r.total)}</p>
    <p>CAE <strong class="cae">${r.cae}</strong> · vence el ${fechaVto(r.vencimiento_cae)}</p>
    ${r.cuenta && html`<p>Cuenta corriente: ${r.cuenta.estado_texto}${r.cuenta.deuda > 0 ? ' · debe ' + plata(r.cuenta.deuda) : ''}${r.cuenta.saldo_a_favor > 0 ? ' · a favor ' + plata(r.cuenta.saldo_a_favor) : ''}
      ${r.cliente_id && html` <a href=${'#/cuentas/' + r.cliente_id}>Registrar un pago</a>`}</p>`}
    ${!r.archivo_pdf && !r.verificada && html`<p class="advertencia">La factura quedó registrada, pero no se pudo guardar el PDF; se vuelve a generar al abrirlo.</p>`}
    <div class="botones">
      <button ref=${nuevaRef} class="primario" onClick=${alNueva}>Nueva venta (Enter)</button>
      <button onClick=${() => imprimirTicket(c, ancho)}>Imprimir ticket (F8)</button>
      <label class="en-linea">Papel <select value=${ancho} onChange=${cambiarAncho}>${Object.keys(ANCHOS).map((a) => html`<option key=${a} value=${a}>${a} mm</option>`)}</select></label>
      <${BotonesPdf} pdf=${'/api/ventas/' + r.venta_id + '/pdf'} guardar=${'/api/ventas/' + r.venta_id + '/guardar-pdf'}
        abrir=${'/api/ventas/' + r.venta_id + '/abrir-pdf'} nombre=${nombre} etiqueta="factura" />
    </div></section>`;
}

// ---- the till ----

export default function Vender({ ruta, config }) {
  const [catalogo, setCatalogo] = useState(null);
  const [errorCatalogo, setErrorCatalogo] = useState('');
  const [clientes, setClientes] = useState([]);
  const [venta, setVentaCruda] = useState(leerVenta);
  const [texto, setTexto] = useState('');
  const [selRes, setSelRes] = useState(0);
  const [selLinea, setSelLinea] = useState(0);
  const [panel, setPanel] = useState(null);
  const [motivoComprador, setMotivoComprador] = useState('');
  const [pesando, setPesando] = useState(null);
  const [editando, setEditando] = useState(-1);
  const [aviso, setAviso] = useState('');
  const [errores, setErrores] = useState({});  // sku → message; 'bonif', 'cliente', 'condicion'
  const [deshacer, setDeshacer] = useState(null);
  const [resultado, setResultado] = useState(null);
  const [fallo, setFallo] = useState(venta.cobrando ? { tipo: 'desconocido', desde: venta.cobrando.desde, total: venta.cobrando.total } : null);
  const [segundos, setSegundos] = useState(0);
  const [cuenta, setCuenta] = useState(null);
  const busqueda = useRef();
  const estado = useRef({});

  const setVenta = useCallback((v) => { setVentaCruda(v); guardarVenta(v); }, []);

  const cargarCatalogo = useCallback(async () => {
    try {
      const lista = await api('GET', '/api/stock');
      const porSku = new Map(), porSkuPlegado = new Map();
      for (const p of lista) { porSku.set(String(p.sku), p); porSkuPlegado.set(plegar(p.sku), p); }
      setCatalogo({ lista, porSku, porSkuPlegado, indice: indexar(lista, (p) => [String(p.sku), p.nombre, p.categoria || '']) });
      setErrorCatalogo('');
    } catch (e) {
      setErrorCatalogo(e.estado === 404 ? 'El catálogo todavía no está disponible en esta versión del programa.' : e.message);
    }
  }, []);
  const cargarClientes = useCallback(() => api('GET', '/api/clientes').then(setClientes).catch(() => {}), []);
  useEffect(() => { cargarCatalogo(); cargarClientes(); }, []);

  // The frame sends the person here to choose the buyer after a refusal.
  useEffect(() => {
    if (ruta.consulta.get('comprador')) { setPanel('comprador'); history.replaceState(null, '', '#/vender'); }
  }, [ruta]);

  const { subtotal, bonificaciones, total } = calcular(venta);
  const resultados = useMemo(() => (catalogo && texto.trim() && !/^\d+([.,]\d+)?\*$/.test(texto.trim()) ? buscar(catalogo.indice, texto.replace(/^\s*\d+([.,]\d+)?\s*\*\s*/, ''), RESULTADOS) : []), [texto, catalogo]);
  const tope = config && config.tope_identificacion_cf;
  const exigeComprador = tope > 0 && sinIdentificar(venta.cliente) && total >= tope;
  const mensajeTope = exigeComprador ? 'ARCA exige el DNI o CUIT del comprador en ventas desde $ ' + topeTexto(tope) + '.' : '';
  const cobrando = !!venta.cobrando && !fallo;
  // An answer that never came: nothing is charged again until it is checked.
  const dudosa = !!fallo && fallo.tipo === 'desconocido';

  // The customer's debt, for a sale on current account.
  useEffect(() => {
    setCuenta(null);
    if (!venta.cliente || venta.condicion !== 'cuenta_corriente') return;
    api('GET', '/api/clientes/' + venta.cliente.id + '/cuenta').then(setCuenta).catch(() => {});
  }, [venta.cliente && venta.cliente.id, venta.condicion]);

  // Wait line while ARCA authorises.
  useEffect(() => {
    if (!cobrando) return;
    setSegundos(Math.floor((Date.now() - venta.cobrando.desde) / 1000));
    const t = setInterval(() => setSegundos(Math.floor((Date.now() - venta.cobrando.desde) / 1000)), 1000);
    return () => clearInterval(t);
  }, [cobrando]);

  const mostrarAviso = (t) => { setAviso(t); };

  const agregar = (p, cantidad) => {
    setAviso('');
    const i = venta.lineas.findIndex((l) => l.sku === p.sku);
    const actual = i >= 0 ? venta.lineas[i].cantidad : 0;
    const nueva = actual + cantidad;
    // The service checks each line alone against the stored stock; merged scans are one line.
    if (nueva > p.cantidad_stock) {
      return mostrarAviso('Stock insuficiente para \'' + p.nombre + '\'. Stock actual: ' + stockTexto(p) + (actual ? ' (ya hay ' + cantidadTexto(actual, p.unidad) + ' en la venta)' : '') + '.');
    }
    const linea = { sku: p.sku, nombre: p.nombre, unidad: p.unidad === 'g' ? 'g' : 'un', precio: p.precio, cantidad: nueva };
    const lineas = i >= 0 ? venta.lineas.map((l, k) => (k === i ? linea : l)) : [...venta.lineas, linea];
    setVenta({ ...venta, lineas });
    setSelLinea(i >= 0 ? i : lineas.length - 1);
    setErrores({});
  };

  const procesar = (entrada) => {
    let t = entrada.trim();
    let mult = null;
    const m = t.match(/^(\d+(?:[.,]\d+)?)\s*\*\s*(.*)$/);
    if (m) { mult = leerNumero(m[1]); t = m[2].trim(); }
    if (!t || !catalogo) return;
    const exacto = catalogo.porSku.get(t) || catalogo.porSkuPlegado.get(plegar(t));
    const p = exacto || resultados[Math.min(selRes, resultados.length - 1)];
    setTexto('');
    setSelRes(0);
    if (!p) return mostrarAviso('No hay ningún producto con «' + t + '».');
    // A product sold by weight takes grams: "250*code" or the weight window.
    if (p.unidad === 'g' && !mult) return setPesando(p);
    agregar(p, mult || 1);
  };

  const cambiarCantidad = (i, cantidad) => {
    const l = venta.lineas[i];
    if (!l) return;
    const p = catalogo && catalogo.porSku.get(String(l.sku));
    if (!(cantidad > 0)) return mostrarAviso('La cantidad tiene que ser mayor que cero.');
    if (p && cantidad > p.cantidad_stock) return mostrarAviso('Stock insuficiente para \'' + p.nombre + '\'. Stock actual: ' + stockTexto(p) + '.');
    setVenta({ ...venta, lineas: venta.lineas.map((x, k) => (k === i ? { ...x, cantidad } : x)) });
  };

  const quitar = (i) => {
    const l = venta.lineas[i];
    if (!l) return;
    setVenta({ ...venta, lineas: venta.lineas.filter((_, k) => k !== i) });
    setDeshacer({ linea: l, indice: i });
    setSelLinea(Math.max(0, Math.min(i, venta.lineas.length - 2)));
  };

  const deshacerQuitar = () => {
    if (!deshacer) return;
    const lineas = [...venta.lineas];
    lineas.splice(Math.min(deshacer.indice, lineas.length), 0, deshacer.linea);
    setVenta({ ...venta, lineas });
    setSelLinea(Math.min(deshacer.indice, lineas.length - 1));
    setDeshacer(null);
  };
  useEffect(() => { if (!deshacer) return; const t = setTimeout(() => setDeshacer(null), 10000); return () => clearTimeout(t); }, [deshacer]);

  const elegirCliente = (c) => {
    setPanel(null);
    setMotivoComprador('');
    setErrores({});
    setVenta({ ...venta, cliente: c ? { id: c.id, nombre: c.nombre, numero_documento: c.numero_documento, tipo_documento: c.tipo_documento, condicion_iva_desc: c.condicion_iva_desc } : null, condicion: c ? venta.condicion : 'contado' });
    busqueda.current && busqueda.current.focus();
  };

  const alternarCondicion = () => {
    if (venta.condicion === 'contado') {
      if (!venta.cliente) { setMotivoComprador('Para vender en cuenta corriente hay que elegir un cliente de la agenda.'); return setPanel('comprador'); }
      setVenta({ ...venta, condicion: 'cuenta_corriente' });
    } else setVenta({ ...venta, condicion: 'contado' });
  };

  const pedirCobro = () => {
    if (cobrando || resultado) return;
    if (dudosa) return mostrarAviso('Primero verificá si la venta anterior quedó registrada.');
    if (!venta.lineas.length) return mostrarAviso('Agregá al menos un producto.');
    if (venta.condicion === 'cuenta_corriente' && !venta.cliente) { setMotivoComprador('Para vender en cuenta corriente hay que elegir un cliente de la agenda.'); return setPanel('comprador'); }
    if (exigeComprador) { setMotivoComprador(mensajeTope + ' Elegí o cargá el cliente con su documento.'); return setPanel('comprador'); }
    const errBonif = venta.bonificaciones.length ? errorBonificacion(venta.bonificaciones[venta.bonificaciones.length - 1], subtotal, venta.bonificaciones.slice(0, -1)) : '';
    if (errBonif) return setErrores({ bonif: errBonif });
    setPanel('confirmar');
  };

  const nuevaVenta = () => {
    setResultado(null);
    setFallo(null);
    setErrores({});
    setVenta(ventaVacia());
    setTimeout(() => busqueda.current && busqueda.current.focus(), 0);
  };

  const cobrar = async () => {
    setPanel(null);
    if (venta.cobrando && !fallo) return;  // never a second request for the same basket
    const enCurso = { ...venta, cobrando: { desde: Date.now(), total } };
    setVenta(enCurso);
    setFallo(null);
    setErrores({});
    const cuerpo = {
      cliente: venta.cliente ? venta.cliente.nombre : 'Consumidor Final',
      cliente_id: venta.cliente ? venta.cliente.id : null,
      condicion_pago: venta.condicion,
      items: venta.lineas.map((l) => ({ sku: l.sku, cantidad_vendida: l.cantidad })),
      bonificaciones: venta.bonificaciones.map((b) => ({ motivo: b.motivo, tipo: b.tipo, valor: b.valor })),
    };
    try {
      const r = await api('POST', '/api/ventas', cuerpo);
      setVenta(ventaVacia());
      setResultado({ ...r, cliente_id: venta.cliente ? venta.cliente.id : null });
      cargarCatalogo();
    } catch (e) {
      const quieta = { ...venta, cobrando: null };
      if (e.estado === 0) {
        setFallo({ tipo: 'desconocido', desde: enCurso.cobrando.desde, total });
        return;
      }
      setVenta(quieta);
      if (e.estado === 502 && e.estructurado) return setFallo({ tipo: 'arca', ...e.detalle });
      if (e.estructurado) {
        // The notice's button brings the buyer picker, with the reason shown there too.
        if (e.detalle.paso === 'comprador') setMotivoComprador(e.detalle.motivo + ' ' + e.detalle.accion);
        marco.rechazo(e);
        return;
      }
      setErrores(ubicarError(e.message, venta));
    }
  };

  // After an answer that never came: did ARCA authorise it? Look for a sale of that total since then.
  const verificar = async () => {
    try {
      const ventas = await api('GET', '/api/ventas');
      const desde = fallo.desde - 120 * 1000;
      const mismas = (v) => Array.isArray(v.items) && v.items.length === venta.lineas.length
        && venta.lineas.every((l, i) => String(v.items[i].sku) === String(l.sku) && v.items[i].cantidad_vendida === l.cantidad);
      const hallada = ventas.find((v) => v.fecha && Date.parse(v.fecha) >= desde && centavos(v.total) === centavos(fallo.total) && mismas(v));
      if (hallada) {
        const comprobante = await api('GET', '/api/ventas/' + hallada.id + '/comprobante');
        setVenta(ventaVacia());
        setFallo(null);
        setResultado({ venta_id: hallada.id, cae: hallada.cae, vencimiento_cae: hallada.vencimiento_cae, total: hallada.total, comprobante, cuenta: null, archivo_pdf: null, verificada: true });
        cargarCatalogo();
      } else {
        setVenta({ ...venta, cobrando: null });
        setFallo({ tipo: 'no_registrada', total: fallo.total });
      }
    } catch (e) {
      setFallo({ ...fallo, error: e.message });
    }
  };

  // Keys for the whole screen. Kept in a ref so the listener is registered once.
  estado.current = { texto, resultados, selRes, selLinea, venta, panel, pesando, resultado, cobrando, editando, deshacer, catalogo };
  useEffect(() => {
    const alTeclear = (e) => {
      const s = estado.current;
      if (s.panel || s.pesando || document.querySelector('dialog[open]')) return;
      const campo = esEditable(e.target) && e.target !== busqueda.current;
      const f = { F2: () => busqueda.current.focus(), F3: () => setPanel('comprador'), F4: () => s.venta.lineas.length && setEditando(s.selLinea),
        F6: () => setPanel('descuento'), F7: () => alternarCondicionRef.current(), F8: () => s.resultado && imprimirTicket(s.resultado.comprobante, Number(localStorage.getItem(CLAVE_ANCHO)) || 80),
        F9: () => pedirCobroRef.current() }[e.key];
      if (f) { e.preventDefault(); f(); return; }
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'z' && !campo && s.deshacer) { e.preventDefault(); deshacerRef.current(); return; }
      if (campo || e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.key.length === 1 && e.target !== busqueda.current) {
        // A key typed anywhere else goes to the search field: a scan is never lost.
        e.preventDefault();
        if (s.resultado) nuevaVentaRef.current();
        setTexto((t) => t + e.key);
        busqueda.current.focus();
      } else if (e.key === 'Enter' && e.target === document.body && s.resultado) {
        e.preventDefault();
        nuevaVentaRef.current();
      }
    };
    // A scanner types a burst of keys a few milliseconds apart and ends with Enter. When that
    // lands in another field (the weight, "paga con", a dialog's search), the field gets its text
    // back and the code goes to the basket: Enter must never charge or confirm with a barcode.
    let rafaga = null;
    const lectura = (e) => {
      const ahora = e.timeStamp;
      const t = e.target;
      if (t === busqueda.current || !esEditable(t) || t.tagName === 'SELECT') { rafaga = null; return; }
      if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
        if (!rafaga || rafaga.campo !== t || ahora - rafaga.ultima > RAFAGA_MS) rafaga = { campo: t, antes: t.value, teclas: '', ultima: ahora };
        rafaga.teclas += e.key;
        rafaga.ultima = ahora;
      } else if (e.key === 'Enter' && rafaga && rafaga.campo === t && rafaga.teclas.length >= RAFAGA_MINIMA && ahora - rafaga.ultima <= RAFAGA_MS) {
        e.preventDefault();
        e.stopPropagation();
        const codigo = rafaga.teclas;
        const valor = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(t), 'value');
        valor.set.call(t, rafaga.antes);
        t.dispatchEvent(new Event('input', { bubbles: true }));
        rafaga = null;
        setPanel(null);
        setPesando(null);
        setEditando(-1);
        setTimeout(() => procesarRef.current(codigo), 0);
      } else if (e.key !== 'Shift') {
        rafaga = null;
      }
    };
    document.addEventListener('keydown', lectura, true);
    document.addEventListener('keydown', alTeclear);
    return () => { document.removeEventListener('keydown', alTeclear); document.removeEventListener('keydown', lectura, true); };
  }, []);
  const procesarRef = useRef(); procesarRef.current = procesar;
  const pedirCobroRef = useRef(); pedirCobroRef.current = pedirCobro;
  const alternarCondicionRef = useRef(); alternarCondicionRef.current = alternarCondicion;
  const deshacerRef = useRef(); deshacerRef.current = deshacerQuitar;
  const nuevaVentaRef = useRef(); nuevaVentaRef.current = nuevaVenta;

  const teclasBusqueda = (e) => {
    const vacio = texto === '';
    if (e.key === 'Enter') { e.preventDefault(); if (cobrando) return mostrarAviso('Esperá la respuesta de ARCA.'); if (resultado && vacio) return nuevaVenta(); if (resultado) setResultado(null); procesar(texto); }
    else if (e.key === 'ArrowDown') { e.preventDefault(); resultados.length ? setSelRes(Math.min(selRes + 1, resultados.length - 1)) : setSelLinea(Math.min(selLinea + 1, venta.lineas.length - 1)); }
    else if (e.key === 'ArrowUp') { e.preventDefault(); resultados.length ? setSelRes(Math.max(selRes - 1, 0)) : setSelLinea(Math.max(selLinea - 1, 0)); }
    else if (e.key === 'Escape') { e.preventDefault(); setTexto(''); }
    else if (vacio && !cobrando && (e.key === '+' || e.key === '-') && venta.lineas[selLinea]) {
      e.preventDefault();
      const l = venta.lineas[selLinea];
      const paso = l.unidad === 'g' ? PASO_PESO : 1;
      cambiarCantidad(selLinea, l.cantidad + (e.key === '+' ? paso : -paso));
    } else if (vacio && !cobrando && e.key === 'Delete' && venta.lineas[selLinea]) { e.preventDefault(); quitar(selLinea); }
  };

  useEffect(() => { if (!panel && !pesando && editando < 0 && busqueda.current) busqueda.current.focus(); }, [panel, pesando, editando, catalogo]);

  const bloqueado = cobrando || dudosa;
  return html`<div class="vender">
    <div class="caja">
      <div class="busqueda">
        <label for="buscar-producto">Código o nombre del producto <span class="tecla">F2</span></label>
        <input id="buscar-producto" ref=${busqueda} autocomplete="off" spellcheck="false" value=${texto} onKeyDown=${teclasBusqueda}
          onInput=${(e) => { setTexto(e.currentTarget.value); setSelRes(0); setAviso(''); }}
          placeholder="Escaneá o escribí (3* multiplica)" role="combobox" aria-expanded=${resultados.length > 0}
          aria-controls="resultados-productos" aria-activedescendant=${resultados.length ? 'producto-' + selRes : undefined} aria-describedby="aviso-caja" />
        ${errorCatalogo && html`<p class="error" role="alert">${errorCatalogo}</p>`}
        <p id="aviso-caja" class="aviso-caja" role="alert">${aviso}</p>
        ${resultados.length > 0 && html`<ul id="resultados-productos" role="listbox" class="resultados" aria-label="Productos encontrados">
          ${resultados.map((p, i) => html`<li key=${p.sku} id=${'producto-' + i} role="option" aria-selected=${i === selRes} class=${i === selRes ? 'elegido' : ''}
            onMouseDown=${(e) => { e.preventDefault(); setTexto(''); if (p.unidad === 'g') setPesando(p); else agregar(p, 1); }}>
            <span class="sku">${p.sku}</span> <span class="nombre">${p.nombre}</span>
            <span class="precio">${precioTexto(p)}</span> <span class="tenue">stock ${stockTexto(p)}</span></li>`)}</ul>`}
      </div>

      ${resultado ? html`<${Resultado} r=${resultado} alNueva=${nuevaVenta} />` : html`
      <table class="cesta" aria-label="Productos de la venta">
        <thead><tr><th scope="col">Producto</th><th scope="col">Cantidad</th><th scope="col">Precio</th><th scope="col">Subtotal</th><th scope="col"><span class="solo-lector">Acciones</span></th></tr></thead>
        <tbody>${venta.lineas.map((l, i) => html`<tr key=${l.sku} class=${i === selLinea ? 'elegido' : ''} aria-selected=${i === selLinea} onClick=${() => setSelLinea(i)}>
          <td data-titulo="Producto"><span class="nombre">${l.nombre}</span> <span class="sku tenue">${l.sku}</span>
            ${errores[l.sku] && html`<span class="error" role="alert">${errores[l.sku]}</span>`}</td>
          <td data-titulo="Cantidad">${editando === i && !bloqueado ? html`<${EditarCantidad} linea=${l} alAceptar=${(c) => { setEditando(-1); cambiarCantidad(i, c); }} alCancelar=${() => setEditando(-1)} />`
            : html`<button class="cantidad" disabled=${bloqueado} aria-label=${'Cambiar la cantidad de ' + l.nombre} onClick=${() => { setSelLinea(i); setEditando(i); }}>${cantidadTexto(l.cantidad, l.unidad)}</button>`}</td>
          <td data-titulo="Precio">${precioTexto(l)}</td>
          <td data-titulo="Subtotal" class="importe">${plata(redondear2(subtotalLinea(l)))}</td>
          <td><button class="quitar" disabled=${bloqueado} aria-label=${'Quitar ' + l.nombre} onClick=${() => quitar(i)}>Quitar</button></td></tr>`)}
        </tbody></table>
      ${venta.lineas.length === 0 && html`<p class="vacio">Escaneá un código o escribí el nombre de un producto.</p>`}
      ${deshacer && html`<p class="deshacer" role="status">Se quitó «${deshacer.linea.nombre}». <button onClick=${deshacerQuitar}>Deshacer (Ctrl+Z)</button></p>`}`}
    </div>

    <aside class="resumen" aria-label="Resumen de la venta">
      <div class="comprador">
        <span class="etiqueta">Comprador</span>
        <button disabled=${bloqueado} onClick=${() => setPanel('comprador')}>${venta.cliente ? venta.cliente.nombre : 'Consumidor Final'} <span class="tecla">F3</span></button>
        ${venta.cliente && venta.cliente.numero_documento && html`<span class="tenue">${formatearCuit(venta.cliente.numero_documento)}</span>`}
        ${errores.cliente && html`<span class="error" role="alert">${errores.cliente}</span>`}
      </div>
      <div class="condicion">
        <span class="etiqueta">Condición</span>
        <button disabled=${bloqueado} onClick=${alternarCondicion}>
          ${venta.condicion === 'contado' ? 'Contado' : 'Cuenta corriente'} <span class="tecla">F7</span></button>
        ${cuenta && html`<span class="deuda">${cuenta.estado_texto}${cuenta.deuda > 0 ? ': debe ' + plata(cuenta.deuda) : ''}${cuenta.saldo_a_favor > 0 ? ': a favor ' + plata(cuenta.saldo_a_favor) : ''}</span>`}
        ${errores.condicion && html`<span class="error" role="alert">${errores.condicion}</span>`}
      </div>
      <dl class="totales">
        <dt>Subtotal</dt><dd>${plata(subtotal)}</dd>
        ${bonificaciones.map((b, i) => html`<dt key=${'m' + i}>${b.motivo}${b.tipo === 'porcentaje' ? ' (' + cifra(b.valor, 2) + ' %)' : ''}</dt><dd key=${'i' + i}>-${plata(b.importe)}</dd>`)}
        <dt class="total">Total</dt><dd class="total" id="total-venta">${plata(total)}</dd>
      </dl>
      ${errores.bonif && html`<p class="error" role="alert">${errores.bonif}</p>`}
      ${errores.general && html`<p class="error" role="alert">${errores.general}</p>`}
      ${mensajeTope && html`<p class="advertencia" role="alert">${mensajeTope} Elegí el comprador antes de cobrar.</p>`}
      <button class="bonificar" disabled=${bloqueado} onClick=${() => setPanel('descuento')}>Bonificación <span class="tecla">F6</span></button>
      <button class="primario cobrar" disabled=${bloqueado || !!resultado || !venta.lineas.length} onClick=${pedirCobro}>Cobrar <span class="tecla">F9</span></button>
      ${cobrando && html`<p class="espera" role="status">Autorizando con ARCA… ${segundos} s${segundos >= 10 ? '. Está tardando: no cierres ni cobres de nuevo.' : ''}</p>`}
      ${fallo && html`<${Fallo} fallo=${fallo} alReintentar=${cobrar} alVerificar=${verificar} alDescartar=${() => { setFallo(null); setVenta({ ...venta, cobrando: null }); }} />`}
      <p class="teclas tenue">F2 buscar · F3 comprador · F4 cantidad · F6 bonificación · F7 condición · F9 cobrar · +/− cantidad · Supr quitar</p>
    </aside>

    ${pesando && html`<${PanelPeso} producto=${pesando} alAceptar=${(g) => { const p = pesando; setPesando(null); agregar(p, g); }} alCancelar=${() => setPesando(null)} />`}
    ${panel === 'descuento' && html`<${PanelDescuento} venta=${venta} subtotal=${subtotal} alCambiar=${(b) => setVenta({ ...venta, bonificaciones: b })} alCerrar=${() => setPanel(null)} />`}
    ${panel === 'comprador' && html`<${PanelComprador} clientes=${clientes} motivo=${motivoComprador} alElegir=${elegirCliente}
      alCerrar=${() => { setPanel(null); setMotivoComprador(''); }} alNuevoCliente=${(c) => { setClientes([...clientes, c]); elegirCliente(c); }} />`}
    ${panel === 'confirmar' && html`<${PanelConfirmar} venta=${venta} total=${total} alCobrar=${cobrar} alCerrar=${() => setPanel(null)} />`}
  </div>`;
}

function EditarCantidad({ linea, alAceptar, alCancelar }) {
  const [t, setT] = useState(linea.unidad === 'g' ? String(linea.cantidad) : cifra(linea.cantidad));
  const aceptar = () => { const c = linea.unidad === 'g' ? leerGramos(t) : leerNumero(t); if (Number.isFinite(c)) alAceptar(c); else alCancelar(); };
  return html`<input class="editar-cantidad" autofocus aria-label=${'Cantidad de ' + linea.nombre + (linea.unidad === 'g' ? ' en gramos' : '')} value=${t}
    ref=${(el) => el && document.activeElement !== el && el.focus()} inputmode="decimal"
    onInput=${(e) => setT(e.currentTarget.value)} onBlur=${aceptar}
    onKeyDown=${(e) => { if (e.key === 'Enter') { e.preventDefault(); aceptar(); } else if (e.key === 'Escape') { e.preventDefault(); alCancelar(); } }} />`;
}

function Fallo({ fallo, alReintentar, alVerificar, alDescartar }) {
  if (fallo.tipo === 'arca') return html`<div class="fallo tarjeta" role="alert">
    <h3>${fallo.titulo}</h3><p>${fallo.motivo}</p><p>${fallo.accion}</p>
    <div class="botones"><button class="primario" onClick=${alReintentar}>Reintentar</button><a class="boton" href="#/configuracion?paso=facturacion">Verificar con ARCA</a></div></div>`;
  if (fallo.tipo === 'no_registrada') return html`<div class="fallo tarjeta" role="status">
    <p>No se registró ninguna venta por ${plata(fallo.total)}: podés cobrar de nuevo.</p>
    <div class="botones"><button class="primario" onClick=${alReintentar}>Cobrar de nuevo</button><button onClick=${alDescartar}>Seguir editando</button></div></div>`;
  return html`<div class="fallo tarjeta" role="alert">
    <h3>No sabemos si ARCA autorizó la venta</h3>
    <p>Se cortó la comunicación mientras se facturaba ${plata(fallo.total)}. No cobres de nuevo sin verificar: podría quedar facturada dos veces.</p>
    ${fallo.error && html`<p class="error">${fallo.error}</p>`}
    <div class="botones"><button class="primario" onClick=${alVerificar}>Verificar si se registró</button></div></div>`;
}

// Puts a refusal beside the control at fault.
function ubicarError(mensaje, venta) {
  const sku = mensaje.match(/^El producto con SKU '(.*)' no existe\.$/);
  if (sku) return { [sku[1]]: mensaje };
  const stock = mensaje.match(/^Stock insuficiente para '(.*)'\./);
  if (stock) {
    const l = venta.lineas.find((x) => x.nombre === stock[1]);
    if (l) return { [l.sku]: mensaje };
  }
  if (/bonificaci/i.test(mensaje)) return { bonif: mensaje };
  if (/cliente/i.test(mensaje)) return { cliente: mensaje };
  if (/Condición de pago/.test(mensaje)) return { condicion: mensaje };
  return { general: mensaje };
}
