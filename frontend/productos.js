// The catalogue: search, stock, create, edit and delete with the service's own messages.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { html, api, plata, cifra, leerNumero, cantidadTexto, colapsar, Dialogo } from './comun.js';
import { indexar, buscar } from './buscar.js';

const VACIO = { sku: '', nombre: '', categoria: '', cantidad_stock: '', precio: '', unidad: 'un' };

function FormularioProducto({ producto, alGuardar, alCerrar }) {
  const nuevo = !producto;
  const [p, setP] = useState(() => (producto
    ? { ...producto, cantidad_stock: cifra(producto.cantidad_stock), precio: cifra(producto.precio, 2) } : { ...VACIO }));
  const [errores, setErrores] = useState({});
  const [error, setError] = useState('');
  const campo = (k) => (e) => setP({ ...p, [k]: e.currentTarget.value });
  const guardar = async (e) => {
    e.preventDefault();
    const cuerpo = { sku: colapsar(p.sku), nombre: colapsar(p.nombre), categoria: colapsar(p.categoria),
      cantidad_stock: leerNumero(p.cantidad_stock), precio: leerNumero(p.precio), unidad: p.unidad };
    const err = {};
    if (!cuerpo.sku) err.sku = 'Escribí el código.';
    if (!cuerpo.nombre) err.nombre = 'Escribí el nombre.';
    if (!Number.isFinite(cuerpo.cantidad_stock)) err.cantidad_stock = 'Escribí un número.';
    if (!Number.isFinite(cuerpo.precio)) err.precio = 'Escribí un número.';
    setErrores(err);
    setError('');
    if (Object.keys(err).length) return;
    try {
      const r = nuevo ? await api('POST', '/api/stock', cuerpo) : await api('PUT', '/api/stock/' + encodeURIComponent(producto.sku), cuerpo);
      alGuardar(r, nuevo);
    } catch (x) {
      setErrores(x.campos);
      setError(x.estado === 422 ? 'Revisá los datos marcados.' : x.message);
    }
  };
  const fila = (k, etiqueta, extra = {}) => html`<label for=${'prod-' + k}>${etiqueta}</label>
    <input id=${'prod-' + k} value=${p[k]} onInput=${campo(k)} aria-invalid=${!!errores[k]} aria-describedby=${'err-' + k} ...${extra} />
    <span id=${'err-' + k} class="error">${errores[k] || ''}</span>`;
  return html`<${Dialogo} titulo=${nuevo ? 'Producto nuevo' : 'Editar ' + producto.nombre} etiqueta="titulo-producto" alCerrar=${alCerrar}>
    <form class="formulario" onSubmit=${guardar}>
      ${fila('sku', 'Código (SKU o código de barras)', nuevo ? { autofocus: true } : { readonly: true })}
      ${fila('nombre', 'Nombre', nuevo ? {} : { autofocus: true })}
      ${fila('categoria', 'Categoría')}
      <fieldset class="en-linea"><legend>Se vende</legend>
        <label><input type="radio" name="unidad" checked=${p.unidad !== 'g'} onChange=${() => setP({ ...p, unidad: 'un' })} /> por unidad</label>
        <label><input type="radio" name="unidad" checked=${p.unidad === 'g'} onChange=${() => setP({ ...p, unidad: 'g' })} /> por peso</label>
      </fieldset>
      ${fila('precio', p.unidad === 'g' ? 'Precio por 100 g' : 'Precio por unidad', { inputmode: 'decimal' })}
      ${p.unidad === 'g' && Number.isFinite(leerNumero(p.precio)) && html`<p class="tenue">${plata(leerNumero(p.precio) * 10)} por kilo</p>`}
      ${fila('cantidad_stock', p.unidad === 'g' ? 'Stock en gramos' : 'Stock (unidades)', { inputmode: 'decimal' })}
      <p class="error" role="alert">${error}</p>
      <div class="botones"><button class="primario">Guardar</button><button type="button" onClick=${alCerrar}>Cancelar</button></div>
    </form></${Dialogo}>`;
}

export default function Productos() {
  const [lista, setLista] = useState(null);
  const [error, setError] = useState('');
  const [texto, setTexto] = useState('');
  const [editando, setEditando] = useState(null);  // null, 'nuevo' or a product
  const [borrando, setBorrando] = useState(null);
  const [mensaje, setMensaje] = useState('');
  const cargar = () => api('GET', '/api/stock').then((l) => { setLista(l); setError(''); })
    .catch((e) => setError(e.estado === 404 ? 'El catálogo todavía no está disponible en esta versión del programa.' : e.message));
  useEffect(() => { cargar(); }, []);
  const indice = useMemo(() => indexar(lista || [], (p) => [String(p.sku), p.nombre, p.categoria || '']), [lista]);
  const vista = texto.trim() ? buscar(indice, texto, 200) : (lista || []).slice(0, 200);
  const borrar = async () => {
    try {
      const r = await api('DELETE', '/api/stock/' + encodeURIComponent(borrando.sku));
      setMensaje(r.mensaje);
      setBorrando(null);
      cargar();
    } catch (e) { setMensaje(e.message); setBorrando(null); }
  };
  return html`<section aria-labelledby="titulo-productos">
    <h1 id="titulo-productos">Productos</h1>
    <div class="herramientas">
      <div class="crece"><label for="buscar-catalogo">Buscar</label>
        <input id="buscar-catalogo" type="search" value=${texto} onInput=${(e) => setTexto(e.currentTarget.value)} placeholder="Código, nombre o categoría" /></div>
      <button class="primario" onClick=${() => setEditando('nuevo')}>Producto nuevo</button>
    </div>
    ${error && html`<p class="error" role="alert">${error}</p>`}
    <p role="status" class="tenue">${mensaje}</p>
    ${lista && html`<p class="tenue">${lista.length} productos${texto.trim() ? ' · ' + vista.length + ' encontrados' : ''}${vista.length === 200 ? ' (se muestran 200)' : ''}</p>
    <table class="tabla-tarjetas"><thead><tr><th scope="col">Código</th><th scope="col">Nombre</th><th scope="col">Categoría</th><th scope="col" class="num">Precio</th><th scope="col" class="num">Stock</th><th scope="col"><span class="solo-lector">Acciones</span></th></tr></thead>
      <tbody>${vista.map((p) => html`<tr key=${p.sku}>
        <td data-titulo="Código" class="sku">${p.sku}</td><td data-titulo="Nombre">${p.nombre}</td><td data-titulo="Categoría">${p.categoria}</td>
        <td data-titulo="Precio" class="num">${plata(p.precio)}${p.unidad === 'g' ? ' / 100 g' : ''}</td>
        <td data-titulo="Stock" class="num">${cantidadTexto(p.cantidad_stock, p.unidad)}</td>
        <td><span class="en-linea"><button onClick=${() => setEditando(p)} aria-label=${'Editar ' + p.nombre}>Editar</button>
          <button onClick=${() => setBorrando(p)} aria-label=${'Eliminar ' + p.nombre}>Eliminar</button></span></td></tr>`)}</tbody></table>`}
    ${editando && html`<${FormularioProducto} producto=${editando === 'nuevo' ? null : editando} alCerrar=${() => setEditando(null)}
      alGuardar=${(p, nuevo) => { setEditando(null); setMensaje(nuevo ? 'Producto ' + p.sku + ' creado.' : 'Producto ' + p.sku + ' guardado.'); cargar(); }} />`}
    ${borrando && html`<${Dialogo} titulo=${'Eliminar ' + borrando.nombre} etiqueta="titulo-borrar" alCerrar=${() => setBorrando(null)}>
      <p>Las ventas hechas conservan el producto tal como se vendió.</p>
      <div class="botones"><button class="primario" onClick=${borrar}>Eliminar</button><button onClick=${() => setBorrando(null)} autofocus>Cancelar</button></div></${Dialogo}>`}
  </section>`;
}
