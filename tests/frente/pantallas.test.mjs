// The screens around the till: products, customers with the registry, current accounts with
// receipts, and credit notes from the list of sales.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { iniciar, requiere, violaciones, captura } from './entorno.mjs';

// A CUIT with a valid check digit for the first ten digits given.
function cuit(diez) {
  const pesos = [5, 4, 3, 2, 7, 6, 5, 4, 3, 2];
  const r = 11 - ([...diez].reduce((a, d, i) => a + pesos[i] * Number(d), 0) % 11);
  return diez + (r === 11 ? 0 : r === 10 ? 9 : r);
}

test('producto creado, repetido y editado con los mensajes del servicio', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, [['GET', '/api/stock'], ['POST', '/api/stock', {}], ['PUT', '/api/stock/X', {}]]))) return;
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/productos');
    const nuevo = async (sku, nombre, precio, stock) => {
      await p.getByRole('button', { name: 'Producto nuevo' }).click();
      const d = p.getByRole('dialog', { name: 'Producto nuevo' });
      await d.waitFor();
      await d.getByLabel('Código').fill(sku);
      await d.getByLabel('Nombre').fill(nombre);
      await d.getByLabel('Categoría').fill('Almacén');
      await d.getByLabel('Precio por unidad').fill(precio);
      await d.getByLabel('Stock (unidades)').fill(stock);
      await d.getByRole('button', { name: 'Guardar' }).click();
      return d;
    };
    const d1 = await nuevo('ACE-900', 'Aceite de girasol 900 ml', '2.345,50', '12');
    await d1.waitFor({ state: 'detached' });
    const fila = p.locator('tr', { hasText: 'ACE-900' });
    await fila.waitFor();
    assert.match(await fila.textContent(), /Aceite de girasol 900 ml.*\$ 2\.345,50.*12/);
    // Same code again: the service's refusal beside the form, nothing changed.
    const d2 = await nuevo('ACE-900', 'Otro', '1', '1');
    await d2.getByRole('alert').filter({ hasText: 'Este código SKU ya existe.' }).waitFor();
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'productos-repetido');
    await d2.getByRole('button', { name: 'Cancelar' }).click();

    await fila.getByRole('button', { name: 'Editar Aceite de girasol 900 ml' }).click();
    const d3 = p.getByRole('dialog', { name: 'Editar Aceite de girasol 900 ml' });
    await d3.getByLabel('Precio por unidad').fill('2500');
    await d3.getByRole('button', { name: 'Guardar' }).click();
    await p.locator('tr', { hasText: '$ 2.500,00' }).waitFor();
    const guardado = (await e.api('GET', '/api/stock')).json.filter((x) => x.sku === 'ACE-900');
    assert.equal(guardado.length, 1);
    assert.equal(guardado[0].precio, 2500);
    assert.equal(guardado[0].nombre, 'Aceite de girasol 900 ml');
    await captura(p, 'productos');
  } finally {
    await e.cerrar();
  }
});

// The registry answers for one person; the till's buyer picker looks the CUIT up.
async function buscarEnPadron(e) {
  const numero = cuit('2731234567');
  await e.orden({ persona: { wsid: 'ws_sr_constancia_inscripcion', cuit: Number(numero), datos: {
    datosGenerales: { apellido: 'GÓMEZ', nombre: 'MARÍA <i>LUZ</i>', estadoClave: 'ACTIVO',
      domicilioFiscal: { direccion: 'BELGRANO 450', localidad: 'ROSARIO', descripcionProvincia: 'SANTA FE' } },
    datosMonotributo: { impuesto: [{ idImpuesto: 20, periodo: 202001 }], categoriaMonotributo: { descripcionCategoria: 'B LOCACIONES' } },
  } } });
  const p = await e.contexto.newPage();
  await p.goto(e.url + '#/vender');
  await p.locator('#buscar-producto').waitFor();
  await p.waitForLoadState('networkidle');
  await p.keyboard.press('F3');
  const comprador = p.getByRole('dialog', { name: 'Comprador' });
  await comprador.waitFor();
  await p.keyboard.type(numero.slice(0, 2) + '-' + numero.slice(2, 10) + '-' + numero.slice(10), { delay: 120 });
  await p.keyboard.press('Enter');
  const datos = comprador.getByLabel('Datos de ARCA');
  await datos.waitFor();
  return { p, comprador, datos, numero };
}

test('cliente encontrado en el padrón de ARCA desde la caja', async () => {
  const e = await iniciar({ produccion: true });
  try {
    const { p, datos } = await buscarEnPadron(e);
    const texto = await datos.textContent();
    assert.match(texto, /GÓMEZ MARÍA <i>LUZ<\/i>/);
    assert.match(texto, /Responsable Monotributo · BELGRANO 450, ROSARIO, SANTA FE/);
    assert.equal(await datos.locator('i').count(), 0);
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'caja-padron');
  } finally {
    await e.cerrar();
  }
});

test('el cliente del padrón queda en la agenda y elegido como comprador', async (t) => {
  const e = await iniciar({ produccion: true });
  try {
    if (!(await requiere(t, e, [['GET', '/api/clientes'], ['POST', '/api/clientes', {}]]))) return;
    const { p, comprador, datos, numero } = await buscarEnPadron(e);
    await datos.getByRole('button', { name: 'Agregar a la agenda y elegir' }).click();
    await comprador.waitFor({ state: 'detached' });
    assert.match(await p.locator('.comprador').textContent(), /GÓMEZ MARÍA/);
    const agenda = (await e.api('GET', '/api/clientes')).json;
    assert.equal(agenda.length, 1);
    assert.equal(agenda[0].numero_documento, numero);
    assert.equal(agenda[0].condicion_iva_id, 6);
    assert.equal(agenda[0].domicilio, 'BELGRANO 450, ROSARIO, SANTA FE');
  } finally {
    await e.cerrar();
  }
});

test('venta en cuenta corriente y después un recibo con su vista previa', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, [['GET', '/api/stock'], ['POST', '/api/ventas', {}], ['POST', '/api/clientes', {}],
      ['GET', '/api/cuentas-corrientes'], ['POST', '/api/clientes/1/recibos/simular', {}]]))) return;
    await e.api('POST', '/api/stock', { sku: 'P1', nombre: 'Bolsa de cemento', categoria: 'Corralón', cantidad_stock: 100, precio: 1000, unidad: 'un' });
    const c = (await e.api('POST', '/api/clientes', { nombre: 'Obra Pérez', tipo_documento: 96, numero_documento: '30111222' })).json;
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/vender');
    await p.locator('#buscar-producto').waitFor();
    await p.waitForLoadState('networkidle');
    await p.keyboard.type('3*P1\n', { delay: 4 });
    await p.keyboard.press('F3');
    await p.keyboard.type('perez', { delay: 120 });
    await p.keyboard.press('ArrowDown');
    await p.keyboard.press('Enter');
    await p.keyboard.press('F7');
    await p.locator('.condicion button', { hasText: 'Cuenta corriente' }).waitFor();
    await p.keyboard.press('F9');
    await p.getByRole('dialog', { name: 'Cobrar $ 3.000,00' }).waitFor();
    await p.keyboard.press('Enter');
    const resultado = p.getByRole('region', { name: /^Factura C/ });
    await resultado.waitFor();
    assert.match(await resultado.textContent(), /Cuenta corriente: Deudora · debe \$ 3\.000,00/);

    await p.goto(e.url + '#/cuentas');
    await p.getByRole('link', { name: 'Obra Pérez' }).click();
    await p.getByRole('heading', { name: 'Cuenta de Obra Pérez' }).waitFor();
    await p.getByLabel('Importe').fill('1.200');
    const vista = p.locator('.simulacion');
    await vista.waitFor();
    assert.match(await vista.textContent(), /\$ 1\.200,00 \(quedan \$ 1\.800,00\)/);
    assert.equal((await e.api('GET', '/api/clientes/' + c.id + '/cuenta')).json.deuda, 3000, 'la vista previa no guarda nada');
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'cuenta-recibo');
    await p.getByRole('button', { name: 'Emitir recibo' }).click();
    await p.locator('.tarjeta[role="status"]', { hasText: 'registrado' }).waitFor();
    assert.equal((await e.api('GET', '/api/clientes/' + c.id + '/cuenta')).json.deuda, 1800);
  } finally {
    await e.cerrar();
  }
});

test('nota de crédito parcial y total desde la lista de ventas', async (t) => {
  const e = await iniciar();
  try {
    if (!(await requiere(t, e, [['GET', '/api/stock'], ['POST', '/api/ventas', {}], ['GET', '/api/ventas'], ['POST', '/api/ventas/1/notas-credito', {}]]))) return;
    await e.api('POST', '/api/stock', { sku: 'P1', nombre: 'Mate de calabaza', categoria: 'Regalos', cantidad_stock: 10, precio: 1000, unidad: 'un' });
    const venta = await e.api('POST', '/api/ventas', { items: [{ sku: 'P1', cantidad_vendida: 1 }] });
    assert.equal(venta.estado, 200);
    const p = await e.contexto.newPage();
    await p.goto(e.url + '#/ventas');
    const fila = p.locator('tr', { hasText: 'Mate' }).or(p.locator('tr', { hasText: '$ 1.000,00' }));
    await fila.first().waitFor();
    await p.getByRole('button', { name: /^Nota de crédito sobre/ }).click();
    const d = p.getByRole('dialog', { name: /^Nota de crédito sobre/ });
    await d.getByLabel('Parcial').check();
    await d.getByLabel('Importe').fill('300');
    await d.getByLabel('Motivo (va impreso)').fill('Precio mal cargado');
    await d.getByRole('button', { name: 'Emitir nota de crédito' }).click();
    await p.locator('.tarjeta[role="status"]', { hasText: 'Nota de crédito autorizada por ARCA' }).waitFor();
    // A total note now would be refused: the screen offers the partial remainder.
    await p.getByRole('button', { name: /^Nota de crédito sobre/ }).click();
    const d2 = p.getByRole('dialog', { name: /^Nota de crédito sobre/ });
    assert.match(await d2.textContent(), /Se puede acreditar hasta \$ 700,00/);
    await d2.getByLabel('Importe').fill('800');
    await d2.getByLabel('Motivo (va impreso)').fill('Devolución');
    await d2.getByRole('button', { name: 'Emitir nota de crédito' }).click();
    await d2.getByRole('alert').filter({ hasText: 'El importe supera lo que se puede acreditar de esta factura ($ 700,00).' }).waitFor();
    assert.deepEqual(await violaciones(p), []);
    await captura(p, 'ventas-nota-de-credito');
    const v = (await e.api('GET', '/api/ventas')).json[0];
    assert.equal(v.notas_credito.length, 1);
    assert.equal(v.disponible_nota_credito, 700);
  } finally {
    await e.cerrar();
  }
});
