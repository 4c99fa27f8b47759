// The customer book and a customer's card: history with invoice states, registry lookup, and the
// customer's document folder.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { html, api, marco, plata, formatearCuit, soloDigitos, cuitValido, colapsar, fechaTexto, enNube, Dialogo } from './comun.js';
import { indexar, buscar } from './buscar.js';
import { BotonesPdf } from './documentos.js';
import DatosPersonales from './datos_personales.js';

const TIPOS_DOC = [[80, 'CUIT'], [86, 'CUIL'], [96, 'DNI'], [99, 'Sin identificar']];
const FALLBACK_IVA = [{ id: 6, desc: 'Responsable Monotributo' }, { id: 1, desc: 'IVA Responsable Inscripto' }, { id: 13, desc: 'Monotributista Social' },
  { id: 4, desc: 'IVA Sujeto Exento' }, { id: 5, desc: 'Consumidor Final' }, { id: 7, desc: 'Sujeto No Categorizado' }];
const VACIO = { nombre: '', tipo_documento: 96, numero_documento: '', domicilio: '', condicion_iva_id: 5, condicion_iva_desc: 'Consumidor Final', email: '', telefono: '' };

export function FichaCliente({ cliente, alGuardar, alCerrar }) {
  const nuevo = !cliente || !cliente.id;
  const [c, setC] = useState({ ...VACIO, ...(cliente || {}) });
  const [condiciones, setCondiciones] = useState(FALLBACK_IVA);
  const [errores, setErrores] = useState({});
  const [error, setError] = useState('');
  const [aviso, setAviso] = useState('');
  const [buscando, setBuscando] = useState(false);
  useEffect(() => { api('GET', '/api/condiciones-iva').then((l) => Array.isArray(l) && l.length && setCondiciones(l)).catch(() => {}); }, []);
  const campo = (k) => (e) => setC({ ...c, [k]: e.currentTarget.value });
  const padron = async () => {
    const d = soloDigitos(c.numero_documento);
    setErrores({}); setAviso('');
    if (d.length !== 11) return setErrores({ numero_documento: 'Para buscar en ARCA escribí un CUIT o CUIL de 11 dígitos.' });
    if (!cuitValido(d)) return setErrores({ numero_documento: 'El número ' + d + ' no es un CUIT/CUIL válido. Revisá si hay un dígito mal.' });
    setBuscando(true);
    try {
      const r = await api('GET', '/api/padron/' + d);
      setC({ ...c, nombre: r.nombre || c.nombre, tipo_documento: r.tipo_documento, numero_documento: r.numero_documento,
        domicilio: r.domicilio || c.domicilio, condicion_iva_id: r.condicion_iva_id, condicion_iva_desc: r.condicion_iva_desc });
      setAviso(r.aviso || 'Datos traídos de ARCA.');
    } catch (e) {
      // In testing mode the registry has no real people: the person stays on this form.
      if (e.estructurado) marco.rechazo(e); else setErrores({ numero_documento: e.message });
    } finally {
      setBuscando(false);
    }
  };
  const guardar = async (e) => {
    e.preventDefault();
    if (!colapsar(c.nombre)) return setErrores({ nombre: 'Escribí el nombre.' });
    const cond = condiciones.find((x) => String(x.id) === String(c.condicion_iva_id)) || FALLBACK_IVA[4];
    const cuerpo = { nombre: colapsar(c.nombre), tipo_documento: Number(c.tipo_documento), numero_documento: soloDigitos(c.numero_documento),
      domicilio: colapsar(c.domicilio), condicion_iva_id: Number(cond.id), condicion_iva_desc: cond.desc, email: colapsar(c.email), telefono: colapsar(c.telefono) };
    try {
      alGuardar(nuevo ? await api('POST', '/api/clientes', cuerpo) : await api('PUT', '/api/clientes/' + c.id, cuerpo), nuevo);
    } catch (x) {
      setErrores(x.campos);
      setError(x.estado === 422 ? 'Revisá los datos marcados.' : x.message);
    }
  };
  const input = (k, etiqueta, extra = {}) => html`<label for=${'cl-' + k}>${etiqueta}</label>
    <input id=${'cl-' + k} value=${c[k] || ''} onInput=${campo(k)} aria-invalid=${!!errores[k]} aria-describedby=${'cl-err-' + k} ...${extra} />
    <span id=${'cl-err-' + k} class="error">${errores[k] || ''}</span>`;
  return html`<${Dialogo} titulo=${nuevo ? 'Cliente nuevo' : 'Editar ' + cliente.nombre} etiqueta="titulo-ficha" alCerrar=${alCerrar}>
    <form class="formulario" onSubmit=${guardar}>
      <label for="cl-tipo">Documento</label>
      <span class="en-linea">
        <select id="cl-tipo" value=${c.tipo_documento} onChange=${campo('tipo_documento')}>${TIPOS_DOC.map(([v, t]) => html`<option key=${v} value=${v}>${t}</option>`)}</select>
        <input id="cl-numero_documento" aria-label="Número de documento" inputmode="numeric" value=${c.numero_documento} onInput=${campo('numero_documento')}
          aria-invalid=${!!errores.numero_documento} aria-describedby="cl-err-numero_documento" autofocus />
        <button type="button" onClick=${padron} disabled=${buscando}>${buscando ? 'Buscando…' : 'Buscar en ARCA'}</button>
      </span>
      <span id="cl-err-numero_documento" class="error">${errores.numero_documento || ''}</span>
      ${aviso && html`<p class="advertencia" role="status">${aviso}</p>`}
      ${input('nombre', 'Nombre o razón social')}
      ${input('domicilio', 'Domicilio')}
      <label for="cl-iva">Condición frente al IVA</label>
      <select id="cl-iva" value=${c.condicion_iva_id} onChange=${campo('condicion_iva_id')}>${condiciones.map((x) => html`<option key=${x.id} value=${x.id}>${x.desc}</option>`)}</select>
      ${input('email', 'Correo electrónico', { type: 'email' })}
      ${input('telefono', 'Teléfono', { type: 'tel' })}
      <p class="error" role="alert">${error}</p>
      <div class="botones"><button class="primario">Guardar</button><button type="button" onClick=${alCerrar}>Cancelar</button></div>
    </form></${Dialogo}>`;
}

function Carpeta({ cliente }) {
  const [listado, setListado] = useState(null);
  const [estado, setEstado] = useState('');
  useEffect(() => { api('GET', '/api/carpeta?cliente_id=' + cliente.id).then(setListado).catch(() => setListado(null)); }, [cliente.id]);
  const abrir = async () => {
    try { const r = await api('POST', '/api/clientes/' + cliente.id + '/abrir-carpeta'); setEstado('Carpeta abierta: ' + r.carpeta); } catch (e) { setEstado(e.message); }
  };
  const zip = async () => {
    try { const r = await api('POST', '/api/carpeta/zip', { cliente_id: cliente.id }); location.href = r.url; } catch (e) { setEstado(e.message); }
  };
  return html`<section class="tarjeta" aria-labelledby="titulo-carpeta">
    <h2 id="titulo-carpeta">Carpeta de comprobantes</h2>
    <div class="botones">${enNube() ? html`<button onClick=${zip}>Descargar todo (ZIP)</button>` : html`<button onClick=${abrir}>Abrir la carpeta</button>`}</div>
    <p role="status" class="tenue">${estado}</p>
    ${listado && listado.archivos && html`<ul class="archivos">${listado.archivos.map((a) => html`<li key=${a.clave}>
      ${a.ruta.split('/').pop()} <span class="tenue">${a.ruta.split('/').slice(1, -1).join(' / ')}</span>
      <a href=${a.url + (a.url.includes('?') ? '&' : '?') + 'ver=true'} target="_blank" rel="noopener">Ver</a></li>`)}</ul>`}
  </section>`;
}

function Tarjeta({ id, alVolver }) {
  const [datos, setDatos] = useState(null);
  const [error, setError] = useState('');
  const [editando, setEditando] = useState(false);
  const [borrando, setBorrando] = useState(false);
  const cargar = () => api('GET', '/api/clientes/' + id + '/ventas').then(setDatos).catch((e) => setError(e.message));
  useEffect(() => { cargar(); }, [id]);
  if (error) return html`<p class="error" role="alert">${error}</p><button onClick=${alVolver}>Volver</button>`;
  if (!datos) return html`<p class="cargando">Cargando…</p>`;
  const { cliente: c, cuenta } = datos;
  const borrar = async () => {
    try { const r = await api('DELETE', '/api/clientes/' + c.id); marco.aviso(r.mensaje); alVolver(); } catch (e) { setError(e.message); setBorrando(false); }
  };
  return html`<section aria-labelledby="titulo-tarjeta">
    <p><a href="#/clientes">← Clientes</a></p>
    <h1 id="titulo-tarjeta">${c.nombre}</h1>
    <p>${c.numero_documento ? formatearCuit(c.numero_documento) + ' · ' : ''}${c.condicion_iva_desc}${c.domicilio ? ' · ' + c.domicilio : ''}</p>
    <div class="botones"><button onClick=${() => setEditando(true)}>Editar</button><button onClick=${() => setBorrando(true)}>Eliminar</button>
      <a class="boton" href=${'#/cuentas/' + c.id}>Cuenta corriente</a><a class="boton" href=${'#/clientes/' + c.id + '/datos-personales'}>Datos personales</a></div>
    <p class=${'estado-' + cuenta.estado}>Cuenta: ${cuenta.estado_texto}${cuenta.deuda > 0 ? ' · debe ' + plata(cuenta.deuda) : ''}${cuenta.saldo_a_favor > 0 ? ' · a favor ' + plata(cuenta.saldo_a_favor) : ''}</p>
    <p class="tenue">${datos.cantidad} facturas · ${plata(datos.total_facturado)} facturado${datos.ultima_compra ? ' · última compra ' + fechaTexto(datos.ultima_compra) : ''}</p>
    <table class="tabla-tarjetas"><thead><tr><th scope="col">Fecha</th><th scope="col">Factura</th><th scope="col">Condición</th><th scope="col">Estado</th><th scope="col" class="num">Total</th><th scope="col" class="num">Saldo</th><th scope="col">PDF</th></tr></thead>
      <tbody>${datos.facturas.map((f) => html`<tr key=${f.venta_id}>
        <td data-titulo="Fecha">${fechaTexto(f.fecha)}</td><td data-titulo="Factura">${f.numero}</td>
        <td data-titulo="Condición">${f.condicion_pago === 'cuenta_corriente' ? 'Cuenta corriente' : 'Contado'}</td>
        <td data-titulo="Estado">${f.anulada ? 'Anulada' : f.estado || 'Pagada'}</td>
        <td data-titulo="Total" class="num">${plata(f.total)}</td><td data-titulo="Saldo" class="num">${plata(f.saldo)}</td>
        <td><${BotonesPdf} pdf=${'/api/ventas/' + f.venta_id + '/pdf'} guardar=${'/api/ventas/' + f.venta_id + '/guardar-pdf'} abrir=${'/api/ventas/' + f.venta_id + '/abrir-pdf'}
          nombre=${f.nombre_archivo || 'Factura ' + f.numero + '.pdf'} etiqueta="factura" /></td></tr>`)}</tbody></table>
    <${Carpeta} cliente=${c} />
    ${editando && html`<${FichaCliente} cliente=${c} alCerrar=${() => setEditando(false)} alGuardar=${() => { setEditando(false); cargar(); }} />`}
    ${borrando && html`<${Dialogo} titulo=${'Eliminar a ' + c.nombre} etiqueta="titulo-borrar-cliente" alCerrar=${() => setBorrando(false)}>
      <p>Sus ventas de contado quedan registradas con los datos impresos.</p>
      <div class="botones"><button class="primario" onClick=${borrar}>Eliminar</button><button onClick=${() => setBorrando(false)} autofocus>Cancelar</button></div></${Dialogo}>`}
  </section>`;
}

export default function Clientes({ ruta }) {
  const id = ruta.partes[0];
  const [lista, setLista] = useState(null);
  const [error, setError] = useState('');
  const [texto, setTexto] = useState('');
  const [nuevo, setNuevo] = useState(false);
  const cargar = () => api('GET', '/api/clientes').then((l) => { setLista(l); setError(''); })
    .catch((e) => setError(e.estado === 404 ? 'La agenda de clientes todavía no está disponible en esta versión del programa.' : e.message));
  useEffect(() => { if (!id) cargar(); }, [id]);
  const indice = useMemo(() => indexar(lista || [], (c) => [c.numero_documento || '', c.nombre, formatearCuit(c.numero_documento), c.email || '']), [lista]);
  if (id && ruta.partes[1] === 'datos-personales') return html`<${DatosPersonales} key=${id} id=${id} />`;
  if (id) return html`<${Tarjeta} id=${id} alVolver=${() => { location.hash = '#/clientes'; }} />`;
  const vista = texto.trim() ? buscar(indice, texto, 300) : lista || [];
  return html`<section aria-labelledby="titulo-clientes">
    <h1 id="titulo-clientes">Clientes</h1>
    <div class="herramientas"><div class="crece"><label for="buscar-clientes">Buscar</label>
      <input id="buscar-clientes" type="search" value=${texto} onInput=${(e) => setTexto(e.currentTarget.value)} placeholder="Nombre, DNI o CUIT" /></div>
      <button class="primario" onClick=${() => setNuevo(true)}>Cliente nuevo</button></div>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${lista && html`<table class="tabla-tarjetas"><thead><tr><th scope="col">Nombre</th><th scope="col">Documento</th><th scope="col">Condición IVA</th><th scope="col">Contacto</th></tr></thead>
      <tbody>${vista.map((c) => html`<tr key=${c.id}><td data-titulo="Nombre"><a href=${'#/clientes/' + c.id}>${c.nombre}</a></td>
        <td data-titulo="Documento">${c.numero_documento ? formatearCuit(c.numero_documento) : '—'}</td><td data-titulo="Condición IVA">${c.condicion_iva_desc}</td>
        <td data-titulo="Contacto">${[c.telefono, c.email].filter(Boolean).join(' · ')}</td></tr>`)}</tbody></table>
      ${lista.length === 0 && html`<p class="vacio">Todavía no hay clientes.</p>`}`}
    ${nuevo && html`<${FichaCliente} alCerrar=${() => setNuevo(false)} alGuardar=${(c) => { setNuevo(false); location.hash = '#/clientes/' + c.id; }} />`}
  </section>`;
}
