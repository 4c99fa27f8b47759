// Products or customers from a spreadsheet: preview with the reason of every rejected row,
// apply, and undo the last import while the service still allows it. The service keeps nothing
// between preview and apply, so the file goes whole in both requests.
import { useEffect, useState } from 'preact/hooks';
import { html, api, marco, plata, cifra, descargar, base64DeArchivo, fechaTexto, useSegundos, Dialogo } from './comun.js';

const ESTADOS = { nuevo: 'Nuevo', actualiza: 'Actualiza', igual: 'Sin cambios', error: 'Rechazado' };
const FILTROS = [['todas', 'Todas'], ['nuevo', 'Nuevas'], ['actualiza', 'Actualizan'], ['error', 'Rechazadas'], ['igual', 'Sin cambios']];
const VISIBLES = 200;
const NOMBRES = { sku: 'Código', nombre: 'Nombre', categoria: 'Categoría', cantidad_stock: 'Stock', precio: 'Precio', unidad: 'Unidad',
  tipo_documento: 'Tipo de documento', numero_documento: 'Documento', domicilio: 'Domicilio', email: 'Mail', telefono: 'Teléfono',
  condicion_iva_id: 'Condición IVA (código)', condicion_iva_desc: 'Condición IVA' };

// Sample sheets: CSV with a byte-order mark and ";" so that a spreadsheet opens it in columns.
const EJEMPLOS = {
  productos: ['Código;Nombre;Categoría;Precio;Stock;Unidad', '7790001000011;Yerba mate 1 kg;Almacén;2.500,50;20;un',
    'QUESO-01;Queso cremoso;Fiambrería;8.400,00;3,5;kg', ';Bolsa de residuos x 10;Limpieza;950;15;un'],
  clientes: ['Nombre;CUIT/DNI;Domicilio;Mail;Teléfono;Condición IVA', 'Distribuidora del Litoral SA;30-71234567-1;Belgrano 450, Rosario;compras@ejemplo.com.ar;341 555-1234;Responsable Inscripto',
    'María Gómez;28123456;San Martín 120, Rosario;;;Consumidor Final'],
};

function valorTexto(campo, v, tipo) {
  if (v === null || v === undefined || v === '') return '—';
  if (campo === 'precio') return plata(v) + (tipo === 'g' ? ' / 100 g' : '');
  if (typeof v === 'number') return cifra(v);
  return String(v);
}

function resumenDatos(tipo, d) {
  if (tipo === 'productos') return [d.sku, d.nombre, d.precio !== null && d.precio !== undefined ? valorTexto('precio', d.precio, d.unidad) : ''].filter(Boolean).join(' · ');
  return [d.nombre, d.numero_documento, d.condicion_iva_desc].filter(Boolean).join(' · ');
}

function Motivo({ fila }) {
  if (fila.estado === 'error') return html`<ul class="motivos">${fila.errores.map((e) => html`<li>${e}</li>`)}</ul>`;
  const cambios = Object.entries(fila.cambios || {});
  return html`${cambios.length > 0 && html`<ul class="motivos">${cambios.map(([k, [antes, despues]]) =>
    html`<li>${NOMBRES[k] || k}: ${valorTexto(k, antes)} → ${valorTexto(k, despues)}</li>`)}</ul>`}
    ${(fila.notas || []).length > 0 && html`<ul class="motivos notas">${fila.notas.map((n) => html`<li>${n}</li>`)}</ul>`}`;
}

function Vista({ vista, filtro, setFiltro }) {
  const filas = filtro === 'todas' ? vista.filas : vista.filas.filter((f) => f.estado === filtro);
  const r = vista.resumen;
  return html`<section aria-labelledby="titulo-vista" class="vista-importar">
    <h2 id="titulo-vista">Vista previa</h2>
    <p class="resumen-importar" role="status"><strong>${r.nuevo}</strong> nuevas · <strong>${r.actualiza}</strong> actualizan · <strong>${r.error}</strong> rechazadas · <strong>${r.igual}</strong> sin cambios</p>
    <p class="tenue">Columnas reconocidas: ${Object.entries(vista.columnas).map(([k, v]) => k + ' ← «' + v + '»').join(', ')}.
      ${vista.columnas_no_usadas.length > 0 ? ' No se usan: ' + vista.columnas_no_usadas.join(', ') + '.' : ''}</p>
    <div class="en-linea filtros" role="group" aria-label="Mostrar">${FILTROS.map(([id, t]) => html`<button key=${id}
      aria-pressed=${filtro === id} onClick=${() => setFiltro(id)}>${t}</button>`)}</div>
    <table class="tabla-tarjetas"><thead><tr><th scope="col">Fila</th><th scope="col">Estado</th><th scope="col">Datos</th><th scope="col">Motivo o cambios</th></tr></thead>
      <tbody>${filas.slice(0, VISIBLES).map((f) => html`<tr key=${f.fila} class=${'fila-' + f.estado}>
        <td data-titulo="Fila">${f.fila}</td><td data-titulo="Estado"><span class=${'etiqueta-estado estado-' + f.estado}>${ESTADOS[f.estado]}</span></td>
        <td data-titulo="Datos">${resumenDatos(vista.tipo, f.datos)}</td><td data-titulo="Motivo"><${Motivo} fila=${f} /></td></tr>`)}</tbody></table>
    ${filas.length > VISIBLES && html`<p class="tenue">Se muestran ${VISIBLES} de ${filas.length} filas.</p>`}
  </section>`;
}

export default function Importar() {
  const [tipo, setTipo] = useState('productos');
  const [archivo, setArchivo] = useState(null);   // {nombre, contenido}
  const [vista, setVista] = useState(null);
  const [filtro, setFiltro] = useState('todas');
  const [trabajando, setTrabajando] = useState('');
  const [error, setError] = useState('');
  const [resultado, setResultado] = useState(null);
  const [ultima, setUltima] = useState(null);
  const [confirmar, setConfirmar] = useState(false);
  const segundos = useSegundos(!!trabajando);

  const cargarUltima = () => api('GET', '/api/importar/ultima').then((r) => setUltima(r.ultima)).catch(() => setUltima(null));
  useEffect(() => { cargarUltima(); }, []);

  const previsualizar = async (a, t) => {
    setVista(null); setResultado(null); setError(''); setFiltro('todas');
    setTrabajando('Leyendo la planilla…');
    try {
      setVista(await api('POST', '/api/importar/vista-previa', { tipo: t, nombre: a.nombre, contenido: a.contenido }));
    } catch (x) { setError(x.message); } finally { setTrabajando(''); }
  };
  const elegir = async (e) => {
    const f = e.currentTarget.files && e.currentTarget.files[0];
    if (!f) return;
    if (f.size > 4 * 1024 * 1024) { setError('El archivo es muy grande (más de 4 MB). Partilo en dos.'); setArchivo(null); setVista(null); return; }
    setTrabajando('Leyendo el archivo…');
    const a = { nombre: f.name, contenido: await base64DeArchivo(f) };
    setArchivo(a);
    await previsualizar(a, tipo);
  };
  const cambiarTipo = (t) => { setTipo(t); if (archivo) previsualizar(archivo, t); };
  const aplicar = async () => {
    setError(''); setTrabajando('Importando…');
    try {
      const r = await api('POST', '/api/importar', { tipo, nombre: archivo.nombre, contenido: archivo.contenido });
      setResultado(r); setVista(null); setArchivo(null);
      document.getElementById('archivo-importar').value = '';
      cargarUltima();
    } catch (x) { setError(x.message); } finally { setTrabajando(''); }
  };
  const deshacer = async () => {
    setConfirmar(false); setError(''); setTrabajando('Deshaciendo…');
    try {
      const r = await api('POST', '/api/importar/deshacer/' + ultima.id);
      marco.aviso('Importación deshecha: ' + r.borrados + ' borrados, ' + r.restaurados + ' restaurados.');
      setResultado({ deshecha: r });
      cargarUltima();
    } catch (x) { setError(x.message); } finally { setTrabajando(''); }
  };
  const aAplicar = vista ? vista.resumen.nuevo + vista.resumen.actualiza : 0;
  return html`<section aria-labelledby="titulo-importar">
    <h1 id="titulo-importar">Importar planillas</h1>
    <p>Cargá tu catálogo o tu agenda de clientes desde un Excel (.xlsx) o un CSV. Primero ves qué va a pasar con cada fila; nada se guarda hasta que confirmes.</p>
    <fieldset class="en-linea"><legend>Qué vas a importar</legend>
      <label><input type="radio" name="tipo-importar" checked=${tipo === 'productos'} onChange=${() => cambiarTipo('productos')} /> Productos</label>
      <label><input type="radio" name="tipo-importar" checked=${tipo === 'clientes'} onChange=${() => cambiarTipo('clientes')} /> Clientes</label>
    </fieldset>
    <label for="archivo-importar">Planilla (.xlsx o .csv)</label>
    <input id="archivo-importar" type="file" accept=".xlsx,.xlsm,.csv,.txt" onChange=${elegir} disabled=${!!trabajando} />
    <div class="botones"><button onClick=${() => descargar('planilla_ejemplo_' + tipo + '.csv', '\ufeff' + EJEMPLOS[tipo].join('\r\n') + '\r\n', 'text/csv;charset=utf-8')}>
      Bajar una planilla de ejemplo de ${tipo}</button></div>
    ${trabajando && html`<div role="status" class="espera"><progress aria-label=${trabajando}></progress> ${trabajando} ${segundos > 1 ? segundos + ' s' : ''}</div>`}
    ${error && html`<p class="error" role="alert">${error}</p>`}
    ${vista && html`<${Vista} vista=${vista} filtro=${filtro} setFiltro=${setFiltro} />
      <div class="botones"><button class="primario" onClick=${aplicar} disabled=${!!trabajando || aAplicar === 0}>
        ${aAplicar ? 'Importar ' + aAplicar + (aAplicar === 1 ? ' fila' : ' filas') : 'No hay filas para importar'}</button>
        ${vista.resumen.error > 0 && html`<span class="tenue">Las filas rechazadas no se importan: corregilas en la planilla y volvé a elegirla.</span>`}</div>`}
    ${resultado && !resultado.deshecha && html`<p class="tarjeta" role="status">Importación hecha: ${resultado.creados} nuevos, ${resultado.actualizados} actualizados, ${resultado.con_error} rechazados, ${resultado.sin_cambios} sin cambios.</p>`}
    ${resultado && resultado.deshecha && resultado.deshecha.conservados.length > 0 && html`<p class="tarjeta" role="status">
      Se conservaron porque ya tienen ventas: ${resultado.deshecha.conservados.join(', ')}.</p>`}
    <section aria-labelledby="titulo-ultima" class="tarjeta">
      <h2 id="titulo-ultima">Última importación</h2>
      ${ultima ? html`<p>${ultima.tipo === 'productos' ? 'Productos' : 'Clientes'} de «${ultima.archivo || 'sin nombre'}», el ${fechaTexto(ultima.fecha, true)}: ${ultima.creados} nuevos y ${ultima.actualizados} actualizados.</p>
        <div class="botones"><button onClick=${() => setConfirmar(true)} disabled=${!!trabajando}>Deshacer la última importación</button></div>
        <p class="tenue">Se puede deshacer durante 7 días. Lo nuevo se borra (salvo lo que ya se vendió) y lo actualizado vuelve a como estaba.</p>`
      : html`<p class="tenue">No hay ninguna importación para deshacer.</p>`}
    </section>
    ${confirmar && html`<${Dialogo} titulo="Deshacer la última importación" etiqueta="titulo-deshacer" alCerrar=${() => setConfirmar(false)}>
      <p>Se borran los ${ultima.creados} registros nuevos (salvo los que ya tienen ventas) y los ${ultima.actualizados} actualizados vuelven a sus datos anteriores, aunque los hayas editado después.</p>
      <div class="botones"><button class="primario" onClick=${deshacer}>Deshacer</button><button onClick=${() => setConfirmar(false)} autofocus>Cancelar</button></div>
    </${Dialogo}>`}
  </section>`;
}
